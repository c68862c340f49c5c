#pragma once

#include <string_view>

#include "web/base/Error.hpp"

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

// Returns `error` with its kind, decided by looking through its chain in this
// order: a head that did not fit, a network failure that timed out, any other
// network failure, a body above the limit, and otherwise a malformed request.
[[nodiscard]] RequestReadError classifyReadError(Error error);

// Returns the error for a head or trailer section that failed because of
// `cause`: "error when reading request headers: <cause>. Buffer size=<n>,
// contents: <quotation>", with `cause` attached. `buffered` is every byte
// buffered and not consumed when it failed; the quotation shows all of them
// when there are at most 400, otherwise the first 200, "..." and the last 200.
[[nodiscard]] Error makeHeadError(Error cause, std::string_view buffered);

}  // namespace web
