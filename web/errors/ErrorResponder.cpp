#include "web/errors/ErrorResponder.hpp"

#include "web/errors/StatusError.hpp"

namespace web {

void DefaultErrorResponder(RequestContext& ctx, const Error& error) {
  const int code = statusCodeOf(error);
  ctx.setHeader("Content-Type", "text/plain; charset=utf-8");
  ctx.setStatus(code ? code : 500);
  ctx.sendText(error.text());
}

void onServerError(const RouteTable&, RequestContext& ctx, const RequestReadError& failure) {
  int code = 400;
  switch (failure.kind) {
    case ReadErrorKind::HeaderBufferOverflow: code = 431; break;
    case ReadErrorKind::NetworkTimeout: code = 408; break;
    case ReadErrorKind::NetworkFailure: code = 502; break;
    case ReadErrorKind::BodyTooLarge: code = 413; break;
    case ReadErrorKind::MalformedRequest: break;
  }
  DefaultErrorResponder(ctx, code == 400 ? StatusError::make(400, std::string(failure.error.text()))
                                         : StatusError::make(code));
}

}  // namespace web
