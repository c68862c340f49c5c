#pragma once

#include "web/base/Error.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/server/Response.hpp"

namespace web {

// How a handler error, an unmatched request or a failed read becomes an
// answer: writes `error` into `response`. Never fails.
using ErrorResponder = void (*)(Response& response, const Error& error);

// Writes `error` into the response: the code of the first status error in
// its chain (500 when there is none), the content type
// "text/plain; charset=utf-8" in place of any earlier one, and the error's
// whole text as the body. Headers set earlier, such as "Allow", stay.
void DefaultErrorResponder(Response& response, const Error& error);

// Picks the status error that answers `failure`, by the first test that
// holds: header buffer overflow 431; network time-out 408; other network
// error 502; body too large 413; a text containing "timeout" 408; anything
// else 400 with the error's own text. Returns a shared fixed error for every
// status but 400.
[[nodiscard]] Error pickReadFailureAnswer(const RequestReadError& failure);

// Answers a request whose reading failed: hands the status error that
// pickReadFailureAnswer picks to `responder`, which writes it into
// `response`.
void onServerError(Response& response, const RequestReadError& failure, ErrorResponder responder);

}  // namespace web
