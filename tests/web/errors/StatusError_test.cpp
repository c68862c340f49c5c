/*
 * Checks StatusError: errors of kind status carrying a code and a text, five shared fixed errors,
 * and statusCodeOf and findStatusError, which look through a cause chain.
 */
#include "web/errors/StatusError.hpp"

#include <gtest/gtest.h>

#include "support/allocation/AllocationCounter.hpp"

namespace {

using web::Error;
using web::StatusError;

// The text is the message alone, without the code in front.
TEST(StatusError, HasItsMessageAsItsWholeText) {
  const Error e = StatusError::make(404, "Cannot GET /x");
  EXPECT_EQ(e.text(), "Cannot GET /x");
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.kind(), web::ErrorKind::status);
}

// Without a message the text comes from statusText, so 425 gives Too Early even though
// reasonPhrase has no entry for it.
TEST(StatusError, TakesTheStatusTextWhenMadeWithoutAMessage) {
  EXPECT_EQ(StatusError::make(403).text(), "Forbidden");
  EXPECT_EQ(StatusError::make(425).text(), "Too Early");
  // A code without a text still makes an error, with an empty text.
  const Error unknown = StatusError::make(599);
  EXPECT_TRUE(unknown);
  EXPECT_EQ(unknown.text(), "");
  EXPECT_EQ(unknown.code(), 599);
}

// Each getter returns a reference to one error; the copy below is checked to allocate nothing.
TEST(StatusError, SharesTheFixedErrors) {
  struct Case {
    const Error& (*get)() noexcept;
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {StatusError::methodNotAllowed, 405, "Method Not Allowed"},
      {StatusError::requestTimeout, 408, "Request Timeout"},
      {StatusError::requestEntityTooLarge, 413, "Request Entity Too Large"},
      {StatusError::requestHeaderFieldsTooLarge, 431, "Request Header Fields Too Large"},
      {StatusError::badGateway, 502, "Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.get().code(), c.code);
    EXPECT_EQ(c.get().text(), c.text);
    // Made once: every later use, copies included, allocates nothing.
    const long before = testing_support::allocationCount();
    const Error copy = c.get();
    EXPECT_EQ(copy.code(), c.code);
    EXPECT_EQ(testing_support::allocationCount() - before, 0);
  }
}

// statusCodeOf gives 0 and findStatusError null when the chain holds no status error, an empty
// Error included. In twice the outer level is plain, so the code found is the wrapped 409.
TEST(StatusError, IsFoundThroughACauseChain) {
  const Error inner = StatusError::make(404);
  const Error outer = Error::wrap("loading: %w", Error::wrap("reading row: %w", inner));
  EXPECT_EQ(web::statusCodeOf(outer), 404);
  EXPECT_EQ(web::findStatusError(outer)->text(), "Not Found");
  EXPECT_EQ(web::statusCodeOf(Error::wrap("x: %w", Error::make("plain"))), 0);
  EXPECT_EQ(web::statusCodeOf(Error()), 0);
  EXPECT_EQ(web::findStatusError(Error()), nullptr);
  // The first status error of the chain counts.
  const Error twice = Error::wrap("%w", StatusError::make(409), web::ErrorKind::plain);
  EXPECT_EQ(web::statusCodeOf(twice), 409);
}

}  // namespace
