#pragma once

#include <cstddef>

#include "web/errors/Error.hpp"
#include "web/request/FieldLines.hpp"
#include "web/request/IncomingRequest.hpp"

namespace web {

// Parses a request head (request line and header fields) in place, from
// bytes that may arrive in any number of pieces. It does no I/O: the caller
// hands it every buffered byte each time more have arrived, and it resumes
// where it stopped, so a head costs O(n) however it arrives.
class HeadParser {
 public:
  enum class Status : unsigned char {
    complete,    // `length` bytes hold the head; `req` is filled
    incomplete,  // the head needs more bytes
    failed,      // `cause` says what is wrong (the text that follows "error when reading request headers: ")
  };
  struct Result {
    Status status = Status::incomplete;
    std::size_t length = 0;
    Error cause;
  };

  // Parses the head at the front of data[0, size). Between calls of one head
  // the bytes may only grow at the end, or move as a whole (offsets are kept
  // from the front). Header names are put into canonical case and folded
  // lines joined in the bytes themselves. The views in `req` point into the
  // bytes; `req` must be clear when a head starts.
  [[nodiscard]] Result parse(char* data, std::size_t size, IncomingRequest& req);

  // Forgets the head under way.
  void reset() noexcept { *this = HeadParser(); }

 private:
  enum class Phase : unsigned char { requestLine, fieldLines, awaitingColon };

  Phase phase_ = Phase::requestLine;
  LineCursor cursor_;
  std::size_t fieldsBegin_ = 0;
  // While a line without a colon waits to learn whether a colon follows it:
  // how far the bytes after it have been searched, and the error a colon
  // will bring.
  std::size_t colonScanned_ = 0;
  Error pending_;
};

}  // namespace web
