#pragma once

#include "web/errors/Error.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/routing/RequestContext.hpp"

namespace web {

class RouteTable;

// How a handler error, an unmatched request or a failed read becomes an answer.
using ErrorResponder = void (*)(RequestContext& ctx, const Error& error);

// Writes `error` into the response: the status of the first status error in
// its chain (else 500), a plain-text content type and the error's text.
void DefaultErrorResponder(RequestContext& ctx, const Error& error);

// Answers a request whose reading failed: 431, 408, 502, 413 or 400 by the
// kind of failure (see the .cpp for the order of tests).
void onServerError(const RouteTable& routes, RequestContext& ctx, const RequestReadError& failure);

}  // namespace web
