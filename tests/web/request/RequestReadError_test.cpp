/*
 * Checks how classifyReadError picks a ReadErrorKind for an Error, whether bare or wrapped, and
 * how makeHeadError builds the head-error text. The table sets out the ranking. A header buffer
 * overflow outranks a network cause, and a network cause outranks bodyTooLarge. The time-out flag
 * of a network error separates NetworkTimeout from NetworkFailure. Plain text is MalformedRequest
 * even when it says timeout.
 */
#include "web/request/RequestReadError.hpp"

#include <gtest/gtest.h>

namespace {

using web::Error;
using web::ErrorKind;
using web::ReadErrorKind;

TEST(RequestReadError, DecidesTheKindThroughTheChain) {
  const Error timedOut = Error::network("read: i/o timeout", true);
  const Error reset = Error::network("read: connection reset by peer", false);
  const struct {
    const char* name;
    Error error;
    ReadErrorKind kind;
  } cases[] = {
      {"plain text", Error::make("invalid header name"), ReadErrorKind::MalformedRequest},
      {"end of stream", Error::endOfStream(), ReadErrorKind::MalformedRequest},
      {"text that mentions a timeout", Error::make("timeout"), ReadErrorKind::MalformedRequest},
      {"time-out", timedOut, ReadErrorKind::NetworkTimeout},
      {"wrapped time-out", Error::wrap("error when reading request headers: %w", timedOut), ReadErrorKind::NetworkTimeout},
      {"reset", reset, ReadErrorKind::NetworkFailure},
      {"wrapped reset", Error::wrap("cannot read multipart/form-data body: %w", reset), ReadErrorKind::NetworkFailure},
      {"body too large", Error::make("too large", ErrorKind::bodyTooLarge), ReadErrorKind::BodyTooLarge},
      {"overflow outranks a network cause", Error::wrap("%w", Error::make("x", ErrorKind::headerBufferOverflow)),
       ReadErrorKind::HeaderBufferOverflow},
      {"network outranks body too large", Error::wrap("%w", reset, ErrorKind::bodyTooLarge), ReadErrorKind::NetworkFailure},
  };
  for (const auto& c : cases) {
    const web::RequestReadError e = web::classifyReadError(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.error.text(), c.error.text()) << c.name;
  }
}

TEST(RequestReadError, MakesTheHeadErrorTextAndKeepsTheCause) {
  const Error cause = Error::network("read: reset %w", false);
  const Error e = web::makeHeadError(cause, "GET %w\r\n");
  // Both %w sequences stay literal: the one in the cause's text and the one in the quoted
  // contents. Buffer size=8 counts the bytes of "GET %w\r\n", and its CR LF appear as escapes.
  EXPECT_EQ(e.text(), R"(error when reading request headers: read: reset %w. Buffer size=8, contents: "GET %w\r\n")");
  EXPECT_TRUE(e.isOrWraps(ErrorKind::network));
  EXPECT_EQ(web::classifyReadError(e).kind, ReadErrorKind::NetworkFailure);
}

}  // namespace
