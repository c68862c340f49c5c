#include "web/errors/ErrorResponder.hpp"

#include "web/errors/StatusError.hpp"

namespace web {
namespace {

// The reader records what a failure is both as the kind of the
// RequestReadError and as kinds within the error chain; either counts, and
// the chain is searched whole because a failure may arrive wrapped.
bool isOrWraps(const RequestReadError& failure, ReadErrorKind readKind, ErrorKind errorKind) {
  return failure.kind == readKind || failure.error.isOrWraps(errorKind);
}

bool isOrWrapsNetworkTimeout(const RequestReadError& failure) {
  return failure.kind == ReadErrorKind::NetworkTimeout ||
         failure.error.find([](const Error& e) { return e.kind() == ErrorKind::network && e.timedOut(); }) !=
             nullptr;
}

}  // namespace

void DefaultErrorResponder(Response& response, const Error& error) {
  const int code = statusCodeOf(error);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.status = code != 0 ? code : 500;
  response.setBody(error.text());
}

Error pickReadFailureAnswer(const RequestReadError& failure) {
  if (isOrWraps(failure, ReadErrorKind::HeaderBufferOverflow, ErrorKind::headerBufferOverflow)) {
    return StatusError::requestHeaderFieldsTooLarge();
  }
  if (isOrWrapsNetworkTimeout(failure)) return StatusError::requestTimeout();
  // A network error that reports no time-out lands here even when its text
  // says "timeout": what it reports about itself wins over its wording.
  if (isOrWraps(failure, ReadErrorKind::NetworkFailure, ErrorKind::network)) return StatusError::badGateway();
  if (isOrWraps(failure, ReadErrorKind::BodyTooLarge, ErrorKind::bodyTooLarge)) {
    return StatusError::requestEntityTooLarge();
  }
  const std::string_view text = failure.error.text();
  if (text.find("timeout") != std::string_view::npos) return StatusError::requestTimeout();
  return StatusError::make(400, std::string(text));
}

void onServerError(Response& response, const RequestReadError& failure, ErrorResponder responder) {
  responder(response, pickReadFailureAnswer(failure));
}

}  // namespace web
