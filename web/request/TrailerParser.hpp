#pragma once

#include <cstddef>
#include <string_view>

#include "web/base/Error.hpp"
#include "web/request/FieldLines.hpp"
#include "web/request/IncomingRequest.hpp"

namespace web {

// True for a name that may not be sent as a trailer (letters compared
// without regard to case); the empty name is one of them.
[[nodiscard]] bool isForbiddenTrailer(std::string_view name) noexcept;

// Parses the trailer section after the last chunk of a chunked body, in
// place and resumably, by the line rules of a request head. Accepted trailer
// fields are appended to the request's header fields; fields with an empty
// name are dropped.
class TrailerParser {
 public:
  enum class Status : unsigned char { complete, incomplete, failed };
  struct Result {
    Status status = Status::incomplete;
    std::size_t length = 0;  // bytes of the section, its empty line included
    Error cause;             // the text that follows "error when reading request headers: "
  };

  // Parses the section at the front of data[0, size), resuming where the
  // last call stopped (the bytes may only grow at the end or move as a
  // whole between calls).
  [[nodiscard]] Result parse(char* data, std::size_t size, IncomingRequest& req);

  void reset() noexcept { *this = TrailerParser(); }

 private:
  LineCursor cursor_;
  bool awaitingColon_ = false;
  std::size_t colonScanned_ = 0;
};

}  // namespace web
