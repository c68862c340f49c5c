#pragma once

#include "web/errors/Error.hpp"

namespace web {

enum class ReadErrorKind : unsigned char {
  HeaderBufferOverflow,
  NetworkTimeout,
  NetworkFailure,
  BodyTooLarge,
  MalformedRequest,
};

// A failure to read a request: its kind and the error, whose text is the
// answer body for a MalformedRequest and whose cause chain holds any network
// failure behind it.
struct RequestReadError {
  ReadErrorKind kind = ReadErrorKind::MalformedRequest;
  Error error;
};

}  // namespace web
