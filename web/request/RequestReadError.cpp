/*
 * Turns a failed read into a ReadErrorKind by searching the error's cause chain, and builds the
 * text for a failed head or trailer section, quoting the bytes buffered when it failed.
 */
#include "web/request/RequestReadError.hpp"

#include <string>

#include "web/request/Quote.hpp"

namespace web {

RequestReadError classifyReadError(Error error) {
  ReadErrorKind kind = ReadErrorKind::MalformedRequest;
  // Overflow is tested first, and a network link that itself timed out is tested before any
  // network failure, so a timeout is not reported as a plain NetworkFailure.
  if (error.isOrWraps(ErrorKind::headerBufferOverflow)) {
    kind = ReadErrorKind::HeaderBufferOverflow;
  } else if (error.find([](const Error& e) { return e.kind() == ErrorKind::network && e.timedOut(); })) {
    kind = ReadErrorKind::NetworkTimeout;
  } else if (error.isOrWraps(ErrorKind::network)) {
    kind = ReadErrorKind::NetworkFailure;
  } else if (error.isOrWraps(ErrorKind::bodyTooLarge)) {
    kind = ReadErrorKind::BodyTooLarge;
  }
  return {kind, std::move(error)};
}

Error makeHeadError(Error cause, std::string_view buffered) {
  constexpr std::size_t wholeUpTo = 400;
  constexpr std::size_t shownEachEnd = 200;
  std::string format = "error when reading request headers: %w. Buffer size=";
  format += std::to_string(buffered.size());
  format += ", contents: ";
  // With 1000 bytes buffered, the text says Buffer size=1000 and quotes bytes 0 to 199, then
  // "...", then bytes 800 to 999.
  if (buffered.size() <= wholeUpTo) {
    appendQuoted(format, buffered);
  } else {
    appendQuoted(format, buffered.substr(0, shownEachEnd));
    format += "...";
    appendQuoted(format, buffered.substr(buffered.size() - shownEachEnd));
  }
  // Error::wrap replaces the first "%w", which is the one above: the quoted
  // bytes come after it.
  return Error::wrap(format, std::move(cause));
}

}  // namespace web
