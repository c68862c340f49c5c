#include "web/errors/StatusError.hpp"

namespace web {

std::string_view statusText(int code) noexcept {
  switch (code) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return {};
  }
}

Error StatusError::make(int code, std::string message) {
  return Error::make(std::move(message), ErrorKind::status, code);
}

Error StatusError::make(int code) { return make(code, std::string(statusText(code))); }

int statusCodeOf(const Error& e) noexcept {
  const Error* s = e.find([](const Error& x) { return x.kind() == ErrorKind::status; });
  return s ? s->code() : 0;
}

}  // namespace web
