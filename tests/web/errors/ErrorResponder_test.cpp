/*
 * Checks how failures become responses. DefaultErrorResponder sets the status of the first status
 * error in the cause chain, or 500, and writes the whole error text as a plain-text body over any
 * earlier body and type. onServerError picks an answer for a RequestReadError by ordered tests and
 * hands it to the given responder, and pickReadFailureAnswer returns that picked error.
 */
#include "web/errors/ErrorResponder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/allocation/AllocationCounter.hpp"

#include "web/errors/StatusError.hpp"

namespace {

using web::Error;
using web::ErrorKind;
using web::ReadErrorKind;
using web::RequestReadError;
using web::StatusError;

// The content type every error answer must carry, replacing whatever was set before.
const std::string plainText = "text/plain; charset=utf-8";

// Wrapping keeps the inner status code while the body is the outer text, as with "handler: Not
// Found"; a status error with no text gives an empty body. Allow survives, so only status, type
// and body are rewritten.
TEST(DefaultErrorResponder, WritesStatusPlainTextAndTheWholeText) {
  struct Case {
    const char* name;
    Error error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"status error", StatusError::make(404, "Cannot GET /x"), 404, "Cannot GET /x"},
      {"fixed status error", StatusError::methodNotAllowed(), 405, "Method Not Allowed"},
      {"wrapped status error", Error::wrap("handler: %w", StatusError::make(404)), 404, "handler: Not Found"},
      {"deeply wrapped", Error::wrap("a: %w", Error::wrap("b: %w", StatusError::make(409, "busy"))), 409,
       "a: b: busy"},
      {"plain error", Error::make("database is away"), 500, "database is away"},
      {"wrapped plain error", Error::wrap("x: %w", Error::make("y")), 500, "x: y"},
      {"network error", Error::network("read: connection reset by peer", false), 500,
       "read: connection reset by peer"},
      {"status error without a text", StatusError::make(599), 599, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The response starts as a half-written JSON answer, to show that the error answer replaces
    // its type and body.
    web::Response response;
    response.setHeader("Content-Type", "application/json");
    response.setHeader("Allow", "GET, HEAD");
    response.setBody("{\"partial\":");
    web::DefaultErrorResponder(response, c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.contentType, plainText);
    EXPECT_EQ(response.body, c.body);
    ASSERT_NE(response.findHeader("Allow"), nullptr);
    EXPECT_EQ(*response.findHeader("Allow"), "GET, HEAD");
  }
}

// The tests run in this order: header buffer overflow, recorded or marked in the chain, gives 431;
// a timed-out network error anywhere in the chain gives 408 whatever kind was recorded; any other
// network error gives 502; body too large gives 413; a text containing lower-case "timeout" gives
// 408; anything else gives 400 with the error's own text, control bytes included.
TEST(OnServerError, PicksTheAnswerByTheFirstTestThatHolds) {
  const Error timedOut = Error::network("read tcp 127.0.0.1:3000: i/o timeout", true);
  const Error reset = Error::network("read tcp 127.0.0.1:3000: connection reset by peer", false);
  const Error overflow = Error::make("small read buffer", ErrorKind::headerBufferOverflow);
  const Error tooLarge = Error::make("body size exceeds the given limit", ErrorKind::bodyTooLarge);
  // A head-reading error that embeds its cause's text, used below around a time-out and around end
  // of stream.
  const std::string headFormat = "error when reading request headers: %w. Buffer size=3, contents: \"GET\"";
  struct Case {
    const char* name;
    ReadErrorKind kind;
    Error error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"header buffer overflow", ReadErrorKind::HeaderBufferOverflow, overflow, 431,
       "Request Header Fields Too Large"},
      {"network time-out", ReadErrorKind::NetworkTimeout, timedOut, 408, "Request Timeout"},
      {"network time-out inside a head error", ReadErrorKind::NetworkTimeout, Error::wrap(headFormat, timedOut),
       408, "Request Timeout"},
      {"other network failure", ReadErrorKind::NetworkFailure, reset, 502, "Bad Gateway"},
      {"network error saying timeout without reporting one",
       ReadErrorKind::NetworkFailure, Error::network("read: timeout", false), 502, "Bad Gateway"},
      {"body too large", ReadErrorKind::BodyTooLarge, tooLarge, 413, "Request Entity Too Large"},
      {"malformed request whose text says timeout",
       ReadErrorKind::MalformedRequest, Error::make("invalid header key \"X-timeout Y\""), 408,
       "Request Timeout"},
      {"malformed request whose text says Timeout only",
       ReadErrorKind::MalformedRequest, Error::make("invalid header key \"X-Timeout Y\""), 400,
       "invalid header key \"X-Timeout Y\""},
      {"malformed request", ReadErrorKind::MalformedRequest, Error::make("unexpected EOF"), 400, "unexpected EOF"},
      {"malformed request with an end-of-stream cause",
       ReadErrorKind::MalformedRequest, Error::wrap(headFormat, Error::endOfStream()), 400,
       "error when reading request headers: EOF. Buffer size=3, contents: \"GET\""},
      {"malformed request with control bytes in its text",
       ReadErrorKind::MalformedRequest, Error::make(std::string("a\r\n\0b", 5)), 400, std::string("a\r\n\0b", 5)},
      // The order decides when a failure passes several tests.
      {"overflow wrapping a time-out", ReadErrorKind::NetworkTimeout,
       Error::wrap("%w", timedOut, ErrorKind::headerBufferOverflow), 431, "Request Header Fields Too Large"},
      {"time-out found in the chain whatever the recorded kind",
       ReadErrorKind::MalformedRequest, Error::wrap("cannot read multipart/form-data body: %w", timedOut), 408,
       "Request Timeout"},
      {"network failure before body too large",
       ReadErrorKind::BodyTooLarge, Error::wrap("%w", reset, ErrorKind::bodyTooLarge), 502, "Bad Gateway"},
      {"body too large before the timeout text",
       ReadErrorKind::BodyTooLarge, Error::make("timeout", ErrorKind::bodyTooLarge), 413,
       "Request Entity Too Large"},
      {"recorded kind counts without a marked chain",
       ReadErrorKind::HeaderBufferOverflow, Error::make("too big"), 431, "Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response response;
    // The recorded kind and the error travel together as one RequestReadError.
    web::onServerError(response, {c.kind, c.error}, web::DefaultErrorResponder);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.contentType, plainText);
    EXPECT_EQ(response.body, c.body);
  }
}

// The responder gets the picked error and has the last word: its 599 stands, while the body is the
// text of the 502 answer it was handed.
TEST(OnServerError, HandsTheAnswerToTheGivenResponder) {
  web::Response response;
  web::onServerError(response, {ReadErrorKind::NetworkFailure, Error::network("reset", false)},
                     [](web::Response& r, const Error& e) {
                       r.status = 599;
                       r.setBody(e.text());
                     });
  EXPECT_EQ(response.status, 599);
  EXPECT_EQ(response.body, "Bad Gateway");
}

// The malformed request says "timeout", so all five failures map to fixed answers and none to 400.
TEST(OnServerError, AnswersWithTheSharedFixedErrors) {
  const RequestReadError failures[] = {
      {ReadErrorKind::HeaderBufferOverflow, Error::make("x", ErrorKind::headerBufferOverflow)},
      {ReadErrorKind::NetworkTimeout, Error::network("read: i/o timeout", true)},
      {ReadErrorKind::NetworkFailure, Error::network("read: reset", false)},
      {ReadErrorKind::BodyTooLarge, Error::make("x", ErrorKind::bodyTooLarge)},
      {ReadErrorKind::MalformedRequest, Error::make("timeout")},
  };
  // A first pass lets any fixed answer be made before counting starts.
  for (const RequestReadError& failure : failures) (void)web::pickReadFailureAnswer(failure);
  // Every answer but 400 is a fixed error, made once: picking it again
  // allocates nothing.
  const long before = testing_support::allocationCount();
  int codes = 0;
  for (const RequestReadError& failure : failures) codes += web::pickReadFailureAnswer(failure).code();
  EXPECT_EQ(testing_support::allocationCount() - before, 0);
  EXPECT_EQ(codes, 431 + 408 + 502 + 413 + 408);
}

}  // namespace
