/*
 * Exercises RequestContext's writers against the Response they fill. Context builds a request, a
 * response and a context bound to both, so each test writes through ctx and reads the result back
 * from response. appendHeader is held to list rules: a value already present as an item is not
 * added again, and the case of the header name is ignored. Headers kept in dedicated Response
 * fields are read from those fields, and line breaks become spaces. sendText replaces the body,
 * even when its argument views that body.
 */
#include "web/routing/RequestContext.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using web::IncomingRequest;
using web::RequestContext;
using web::Response;

struct Context {
  IncomingRequest request;
  Response response;
  // Declared after request and response so both are built before ctx binds to them.
  RequestContext ctx{request, response};
};

TEST(RequestContextAppendHeader, FollowsTheListingRules) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: the header is absent
    std::string value;
    std::optional<std::string> after;
  };
  // An item is present when it is the whole text, when it starts the text followed by a comma, or
  // when ", " comes before it and a comma or the end comes after it. So "GET,HEAD" with "HEAD"
  // appends, because HEAD has no space before it. New items join with ", ".
  const Case cases[] = {
      {"absent header takes the value", std::nullopt, "GET", "GET"},
      {"empty header takes the value", "", "GET", "GET"},
      {"absent header, empty value: nothing set", std::nullopt, "", std::nullopt},
      {"the whole text", "GET", "GET", "GET"},
      {"first item", "GET, HEAD", "GET", "GET, HEAD"},
      {"first item without a space after the comma", "GET,HEAD", "GET", "GET,HEAD"},
      {"last item", "GET, HEAD", "HEAD", "GET, HEAD"},
      {"middle item", "GET, HEAD, POST", "HEAD", "GET, HEAD, POST"},
      {"new item", "GET", "HEAD", "GET, HEAD"},
      {"a longer item is not the value", "GETS", "GET", "GETS, GET"},
      {"an item ending in the value", "XGET", "GET", "XGET, GET"},
      {"last item needs a space before it", "GET,HEAD", "HEAD", "GET,HEAD, HEAD"},
      {"middle item needs a space before it", "A,B,C", "B", "A,B,C, B"},
      {"middle item needs a comma after it", "A, B ,C", "B", "A, B ,C, B"},
      {"letter case counts", "get", "GET", "get, GET"},
      {"empty value joins", "GET", "", "GET, "},
      {"empty value after a space", "GET, ", "", "GET, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context t;
    // Only setHeader creates the header here, so a nullopt row starts with no Vary at all, while
    // "" starts with an empty one.
    if (c.before) t.ctx.setHeader("Vary", *c.before);
    t.ctx.appendHeader("Vary", c.value);
    const std::string* after = t.response.findHeader("Vary");
    // Stops the row before a missing header would be dereferenced below.
    ASSERT_EQ(after != nullptr, c.after.has_value());
    if (after != nullptr) {
      EXPECT_EQ(*after, *c.after);
    }
  }
}

TEST(RequestContextAppendHeader, BuildsOneHeaderWhateverTheNameCase) {
  Context t;
  t.ctx.setHeader("X-First", "1");
  t.ctx.appendHeader("allow", "GET");
  t.ctx.appendHeader("ALLOW", "HEAD");
  t.ctx.appendHeader("Allow", "GET");
  // The three spellings build one entry after X-First, and the repeated GET is not added a second
  // time.
  ASSERT_EQ(t.response.extraHeaders.size(), 2U);
  EXPECT_EQ(t.response.extraHeaders[1].name, "Allow");
  EXPECT_EQ(t.response.extraHeaders[1].value, "GET, HEAD");
}

TEST(RequestContextAppendHeader, ReadsHeadersKeptInFieldsOfTheirOwn) {
  Context t;
  t.ctx.setHeader("Content-Type", "text/html");
  t.ctx.appendHeader("content-type", "charset=x");
  // Content-Type lives in response.contentType, not in extraHeaders, so appendHeader joins onto
  // that field. The same value appended again on the next line is already an item and changes
  // nothing.
  EXPECT_EQ(t.response.contentType, "text/html, charset=x");
  t.ctx.appendHeader("Content-Type", "charset=x");
  EXPECT_EQ(t.response.contentType, "text/html, charset=x");

  // One line per cookie, so every value is a line of its own.
  t.ctx.appendHeader("Set-Cookie", "a=1");
  t.ctx.appendHeader("Set-Cookie", "a=1");
  EXPECT_EQ(t.response.cookies, (std::vector<std::string>{"a=1", "a=1"}));

  // "close" is already what the response says.
  t.ctx.setHeader("Connection", "close");
  t.ctx.appendHeader("Connection", "close");
  EXPECT_TRUE(t.response.closeConnection);
  // Connection is carried by the flag alone, so no extra header line is made.
  EXPECT_TRUE(t.response.extraHeaders.empty());
}

TEST(RequestContextAppendHeader, TurnsLineBreaksIntoSpaces) {
  Context t;
  t.ctx.appendHeader("Link", "a\r\nX-Injected: 1");
  ASSERT_NE(t.response.findHeader("Link"), nullptr);
  // CR and LF each become one space, hence the two spaces after "a", and the rest stays inside the
  // Link value instead of forming a header of its own.
  EXPECT_EQ(*t.response.findHeader("Link"), "a  X-Injected: 1");
  EXPECT_EQ(t.response.findHeader("X-Injected"), nullptr);
}

TEST(RequestContext, SetsStatusHeadersAndBody) {
  Context t;
  t.ctx.setHeader("Content-Type", "application/json");
  t.ctx.sendText("first");
  t.ctx.sendText("second");
  t.ctx.setStatus(201);
  EXPECT_EQ(t.response.status, 201);
  // Each sendText replaces the body rather than adding to it, and setStatus after sending still
  // takes effect.
  EXPECT_EQ(t.response.body, "second");
  // sendText leaves the content type alone.
  EXPECT_EQ(t.response.contentType, "application/json");
  t.ctx.setHeader("X-Id", "1");
  // Names match regardless of letter case, so the second call replaces the first value instead of
  // adding an entry.
  t.ctx.setHeader("x-id", "2");
  ASSERT_EQ(t.response.extraHeaders.size(), 1U);
  EXPECT_EQ(t.response.extraHeaders[0].value, "2");
}

TEST(RequestContext, SendsTextTakenFromTheBodyItself) {
  Context t;
  t.ctx.sendText("Hello, Backend");
  // The view points into response.body itself, so "Backend" comes out only if sendText reads the
  // view before it overwrites the body.
  t.ctx.sendText(std::string_view(t.response.body).substr(7));
  EXPECT_EQ(t.response.body, "Backend");
  t.ctx.sendText(t.response.body);
  EXPECT_EQ(t.response.body, "Backend");
  t.ctx.sendText(std::string_view(t.response.body).substr(0, 4));
  EXPECT_EQ(t.response.body, "Back");
  t.ctx.sendText("");
  EXPECT_EQ(t.response.body, "");
}

}  // namespace
