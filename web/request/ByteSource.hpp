#pragma once

#include <cstddef>
#include <span>

#include "web/base/Error.hpp"

namespace web {

// What one read from a ByteSource gave.
struct ReadResult {
  enum class Status : unsigned char {
    data,         // `size` bytes (at least one) were stored
    endOfStream,  // the peer ended the stream
    wouldBlock,   // nothing now; try again once the source is readable
    failure,      // the read failed; `failure` says how (a network error)
  };
  Status status = Status::data;
  std::size_t size = 0;
  Error failure;
};

// Where request bytes come from: a socket in service, a script in tests.
class ByteSource {
 public:
  // Reads at most `into.size()` bytes (never called with an empty span).
  virtual ReadResult read(std::span<char> into) = 0;

 protected:
  ~ByteSource() = default;
};

}  // namespace web
