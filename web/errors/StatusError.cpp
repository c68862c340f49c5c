/*
 * Builds status errors as Error values of kind status that carry their code, and finds the first
 * one in a chain of causes. Each fixed error is a function-local static, made on first call and
 * then shared; statusCodeOf reads its code through findStatusError.
 */
#include "web/errors/StatusError.hpp"

#include <utility>

#include "web/base/StatusText.hpp"

namespace web {

Error StatusError::make(int code, std::string message) {
  return Error::make(std::move(message), ErrorKind::status, code);
}

// A code with no standard text, such as 299, gets an empty message.
Error StatusError::make(int code) { return make(code, std::string(statusText(code))); }

const Error& StatusError::methodNotAllowed() noexcept {
  static const Error e = make(405);
  return e;
}

const Error& StatusError::requestTimeout() noexcept {
  static const Error e = make(408);
  return e;
}

const Error& StatusError::requestEntityTooLarge() noexcept {
  static const Error e = make(413);
  return e;
}

const Error& StatusError::requestHeaderFieldsTooLarge() noexcept {
  static const Error e = make(431);
  return e;
}

const Error& StatusError::badGateway() noexcept {
  static const Error e = make(502);
  return e;
}

const Error* findStatusError(const Error& e) noexcept {
  return e.find([](const Error& x) noexcept { return x.kind() == ErrorKind::status; });
}

// A plain error wrapping make(404) gives 404; a chain with no status error gives 0.
int statusCodeOf(const Error& e) noexcept {
  const Error* s = findStatusError(e);
  return s != nullptr ? s->code() : 0;
}

}  // namespace web
