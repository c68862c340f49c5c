/*
 * Checks web::Error: a falsy default for success, wrap which puts a cause's text in place of %w
 * and keeps it as cause(), kind tests that walk the cause chain, find, and the time-out flag of
 * network errors.
 */
#include "web/base/Error.hpp"

#include <gtest/gtest.h>

namespace {

using web::Error;
using web::ErrorKind;

// Not even ErrorKind::plain matches a default error, so isOrWraps is false on success.
TEST(Error, DefaultMeansSuccess) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(ok.cause());
  EXPECT_FALSE(ok.isOrWraps(ErrorKind::plain));
}

// Each wrap level substitutes the whole text of its cause, so top's text holds all three levels;
// isOrWraps sees the outer level's own kind and the root's network kind, but not a kind absent
// from the chain.
TEST(Error, WrapInsertsTheCauseTextAndKeepsTheCauseReachable) {
  const Error root = Error::network("read: connection reset by peer", false);
  const Error mid = Error::wrap("error when reading request headers: %w. Buffer size=3", root);
  const Error top = Error::wrap("outer: %w", mid, ErrorKind::bodyTooLarge);
  EXPECT_EQ(top.text(), "outer: error when reading request headers: read: connection reset by peer. Buffer size=3");
  EXPECT_EQ(top.cause().text(), mid.text());
  EXPECT_EQ(top.cause().cause().text(), root.text());
  EXPECT_TRUE(top.isOrWraps(ErrorKind::network));
  EXPECT_TRUE(top.isOrWraps(ErrorKind::bodyTooLarge));
  EXPECT_FALSE(top.isOrWraps(ErrorKind::status));
}

// find starts at the error itself, so "both" matches its own code 500 without any cause.
TEST(Error, FindReturnsTheFirstMatchOfTheChain) {
  const Error inner = Error::make("inner", ErrorKind::status, 404);
  const Error outer = Error::wrap("outer %w", Error::wrap("middle %w", inner));
  const Error* s = outer.find([](const Error& e) { return e.kind() == ErrorKind::status; });
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code(), 404);
  const Error both = Error::make("first", ErrorKind::status, 500);
  EXPECT_EQ(both.find([](const Error& e) { return e.code() != 0; })->code(), 500);
}

// Without %w the text stays as given, yet the cause and its kind are still kept.
TEST(Error, WrapWithoutAPlaceholderStillKeepsTheCause) {
  const Error e = Error::wrap("no placeholder", Error::endOfStream());
  EXPECT_EQ(e.text(), "no placeholder");
  EXPECT_TRUE(e.isOrWraps(ErrorKind::endOfStream));
  EXPECT_EQ(e.cause().text(), "EOF");
}

// timedOut comes from the flag passed in, not from the message.
TEST(Error, NetworkErrorsTellTimeOutsApart) {
  EXPECT_TRUE(Error::network("i/o timeout", true).timedOut());
  EXPECT_FALSE(Error::network("i/o timeout", false).timedOut());
}

}  // namespace
