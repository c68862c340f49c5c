#pragma once

#include "web/base/Error.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/routing/RequestContext.hpp"

namespace web {

class RouteTable;

// How a handler error, an unmatched request or a failed read becomes an
// answer: writes `error` into the response of `ctx`. Never fails.
using ErrorResponder = void (*)(RequestContext& ctx, const Error& error);

// Writes `error` into the response: the code of the first status error in
// its chain (500 when there is none), the content type
// "text/plain; charset=utf-8" in place of any earlier one, and the error's
// whole text as the body. Headers set earlier, such as "Allow", stay.
void DefaultErrorResponder(RequestContext& ctx, const Error& error);

// Answers a request whose reading failed. Fills the routing members of `ctx`
// as dispatch does, picks the status error by the first test that holds
// (header buffer overflow 431; network time-out 408; other network error
// 502; body too large 413; a text containing "timeout" 408; anything else
// 400 with the error's own text), and hands it to the error responder of
// `routes`.
void onServerError(const RouteTable& routes, RequestContext& ctx, const RequestReadError& failure);

// Picks the status error that answers `failure`, as onServerError does.
// Returns a shared fixed error for every status but 400.
[[nodiscard]] Error pickReadFailureAnswer(const RequestReadError& failure);

}  // namespace web
