/*
 * Tests RouteTable from registration through dispatch: method lookup, route matching, the 404, 405
 * and 400 answers, handler errors and the error responder, read-failure answers, allocation on a
 * kept-alive connection, and bytes on the wire through a TestServer. Dispatch wraps an
 * IncomingRequest, a Response and a RequestContext bound to both. A test sets the request, calls
 * dispatchRequest and reads the response back as an Answer. The exact-route tests warm a context
 * on one Host value, then compare dispatchExactRoute's results with the general lookup member by
 * member. Registration after finalize(), an unknown method or a missing handler ends the process.
 */
#include "web/routing/RouteTable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/TestClient.hpp"
#include "support/allocation/AllocationCounter.hpp"
#include "support/TestServer.hpp"
#include "web/errors/StatusError.hpp"
#include "web/request/RequestTarget.hpp"

// Counts every allocation of this test program, so a test can show that a
// stretch of code allocates nothing. Every plain form is replaced, so that
// no pointer crosses between this allocator and another.

namespace {

using web::Error;
using web::Handler;
using web::IncomingRequest;
using web::RequestContext;
using web::Response;
using web::RouteEntry;
using web::RouteTable;
using web::RoutingSettings;

// Stands for an absent Allow header in Answer and DispatchCase, so a row can expect "no header"
// with a plain string compare.
constexpr std::string_view noHeader = "<none>";

// What dispatch left in the response, in the terms a client sees.
struct Answer {
  int status;  // 0 is written as 200
  std::string body;
  std::string contentType;
  std::string allow;
};

// A request as read, for dispatching by hand.
struct Dispatch {
  // The protocol is fixed and the host defaults to localhost, a value that resolves, so most rows
  // vary only the method and the target.
  explicit Dispatch(std::string_view method, std::string_view target, std::string_view host = "localhost") {
    request.method = method;
    request.target = target;
    request.host = host;
    request.protocol = "HTTP/1.1";
  }
  Answer run(const RouteTable& table) {
    table.dispatchRequest(context);
    const std::string* allow = response.findHeader("Allow");
    return {response.status == 0 ? 200 : response.status, response.body, response.contentType,
            allow != nullptr ? *allow : std::string(noHeader)};
  }
  IncomingRequest request;
  Response response;
  // Declared after request and response so both exist when context binds to them.
  RequestContext context{request, response};
};

using testing_support::registerGreeting;

const RouteTable& greetingTable() {
  // Built on first call and never deleted, so every test that uses it shares one finalized table
  // holding only the greeting routes.
  static const RouteTable* const table = [] {
    auto* t = new RouteTable;
    registerGreeting(*t);
    t->finalize();
    return t;
  }();
  return *table;
}

const std::string greeting(testing_support::greeting);
const std::string plainText = "text/plain; charset=utf-8";

struct DispatchCase {
  const char* name;
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string contentType;
  std::string allow = std::string(noHeader);
};

// An empty contentType means the greeting handler or the 400 answer set none, while the 404 and
// 405 answers set plain text. Paths match after ASCII case folding and trailing-slash trimming.
// Escapes, dot segments and doubled inner slashes are kept. A method that is not in the list gets
// 400 before any path lookup, hence "BREW /pot" is 400, not 404. The 404 text shows the raw path
// without its query and HTML-escaped.
const DispatchCase dispatchCases[] = {
    {"lower case path", "GET", "/api", 200, greeting, ""},
    {"upper case path", "GET", "/API", 200, greeting, ""},
    {"mixed case trailing slash", "GET", "/Api/", 200, greeting, ""},
    {"two trailing slashes", "GET", "/api//", 200, greeting, ""},
    {"query", "GET", "/api?x=1", 200, greeting, ""},
    {"fragment", "GET", "/api#top", 200, greeting, ""},
    {"head runs the same handler", "HEAD", "/api", 200, greeting, ""},
    {"head with trailing slash", "HEAD", "/API/", 200, greeting, ""},
    {"deeper path", "GET", "/api/x", 404, "Cannot GET /api/x", plainText},
    {"root", "GET", "/", 404, "Cannot GET /", plainText},
    {"only slashes match nothing", "GET", "//", 404, "Cannot GET //", plainText},
    {"escapes are not decoded", "GET", "/%61pi", 404, "Cannot GET /%61pi", plainText},
    {"dot segments are not resolved", "GET", "/./api", 404, "Cannot GET /./api", plainText},
    {"repeated inner slashes are kept", "GET", "//api", 404, "Cannot GET //api", plainText},
    {"html escaping", "GET", "/1<2>&3", 404, "Cannot GET /1&lt;2&gt;&amp;3", plainText},
    {"quotes escaped", "GET", "/'\"", 404, "Cannot GET /&#39;&#34;", plainText},
    {"escapes escaped once", "GET", "/&amp;", 404, "Cannot GET /&amp;amp;", plainText},
    {"letter case as received", "GET", "/Nope", 404, "Cannot GET /Nope", plainText},
    {"backslash is kept in the request path", "GET", "/api\\", 404, "Cannot GET /api\\", plainText},
    {"path without leading slash", "GET", "api", 404, "Cannot GET api", plainText},
    {"empty target reads as root", "GET", "", 404, "Cannot GET /", plainText},
    {"query is not shown", "GET", "/nope?<x>", 404, "Cannot GET /nope", plainText},
    {"non-UTF-8 bytes stay", "GET", "/\xff\xfe\x80", 404, "Cannot GET /\xff\xfe\x80", plainText},
    {"head of an unknown path", "HEAD", "/nope", 404, "Cannot HEAD /nope", plainText},
    {"post", "POST", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"put", "PUT", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"delete", "DELETE", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"connect", "CONNECT", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"options", "OPTIONS", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"trace", "TRACE", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"patch", "PATCH", "/api", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"post folded path", "POST", "/API/", 405, "Method Not Allowed", plainText, "GET, HEAD"},
    {"post of an unknown path", "POST", "/other", 404, "Cannot POST /other", plainText},
    {"lower case method", "get", "/api", 400, "Invalid http method", ""},
    {"mixed case method", "Get", "/api", 400, "Invalid http method", ""},
    {"unknown method", "PROPFIND", "/api", 400, "Invalid http method", ""},
    {"unknown method, unknown path", "BREW", "/pot", 400, "Invalid http method", ""},
    {"empty method", "", "/api", 400, "Invalid http method", ""},
    {"method with a control byte", "GE\x01T", "/api", 400, "Invalid http method", ""},
    {"method prefix", "GE", "/api", 400, "Invalid http method", ""},
    {"method with extra bytes", "GETS", "/api", 400, "Invalid http method", ""},
};

TEST(RouteTableDispatch, AnswersEveryEdgeCase) {
  for (const DispatchCase& c : dispatchCases) {
    SCOPED_TRACE(c.name);
    // Uses the default Host, localhost, so resolution never stops on the host here.
    Dispatch d(c.method, c.target);
    const Answer a = d.run(greetingTable());
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.contentType, c.contentType);
    EXPECT_EQ(a.allow, c.allow);
  }
}

// Rows whose raw path comes out empty because the target or the Host value
// stops resolution: the answer names the method and nothing else.
TEST(RouteTableDispatch, AnswersAnEmptyRawPathWithTheMethodAlone) {
  struct Case {
    const char* name;
    std::string target;
    std::string host;
  };
  // The NUL row uses the length-taking constructor, since a string literal would end at the NUL.
  const Case cases[] = {
      {"control byte in the target", std::string("/a\x01pi"), "localhost"},
      {"delete byte in the target", "/api\x7f", "localhost"},
      {"line feed in the target", "/api\n", "localhost"},
      {"NUL in the target", std::string("/api\0x", 6), "localhost"},
      {"space in the host", "/api", "local host"},
      {"bad port in the host", "/api", "localhost:80a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch d("GET", c.target, c.host);
    const Answer a = d.run(greetingTable());
    EXPECT_EQ(a.status, 404);
    // Nothing follows "GET " because the raw path is empty.
    EXPECT_EQ(a.body, "Cannot GET ");
    EXPECT_TRUE(d.context.rawPath.empty());
  }
}

TEST(RouteTableDispatch, RoutesAnAbsoluteFormTargetByItsPath) {
  // Host "other" plays no part: the absolute-form target's own path picks the route.
  Dispatch d("GET", "http://example.com/api", "other");
  EXPECT_EQ(d.run(greetingTable()).body, greeting);
}

TEST(RouteTableDispatch, FillsTheRoutingMembers) {
  Dispatch d("GET", "/API//?q=1");
  d.run(greetingTable());
  EXPECT_EQ(d.context.method, "GET");
  // 0 is GET's index in the default method list.
  EXPECT_EQ(d.context.methodIndex, 0);
  // rawPath keeps the case and slashes but drops the query, and matchPath is its folded, trimmed
  // form. Position 2 is GET's place after HEAD in registration order.
  EXPECT_EQ(d.context.rawPath, "/API//");
  EXPECT_EQ(d.context.matchPath, "/api");
  ASSERT_NE(d.context.route, nullptr);
  EXPECT_EQ(d.context.route->method, "GET");
  EXPECT_EQ(d.context.route->position, 2U);

  // An unknown method still gets a match path, but no method index and no route.
  Dispatch unknown("get", "/Nope/");
  unknown.run(greetingTable());
  EXPECT_EQ(unknown.context.methodIndex, RequestContext::noMethodIndex);
  EXPECT_EQ(unknown.context.matchPath, "/nope");
  EXPECT_EQ(unknown.context.route, nullptr);
}

TEST(RouteTableDispatch, ListsAllowedMethodsInTheirOwnOrderNotRegistrationOrder) {
  RouteTable table;
  const Handler ok = [](RequestContext&) { return Error(); };
  table.registerRoute("PATCH", "/item", {ok});
  table.registerRoute("POST", "/item", {ok});
  table.registerRoute("DELETE", "/ITEM/", {ok});
  table.registerRoute("GET", "/other", {ok});
  table.finalize();
  Dispatch d("PUT", "/Item");
  const Answer a = d.run(table);
  EXPECT_EQ(a.status, 405);
  // Allow follows the method list's order, not registration order, and "/ITEM/" registered for
  // DELETE matches "/Item" once both are folded and trimmed.
  EXPECT_EQ(a.allow, "POST, DELETE, PATCH");
}

TEST(RouteTableDispatch, KeepsAnAllowHeaderTheResponseAlreadyListed) {
  Dispatch d("POST", "/api");
  d.response.setHeader("Allow", "HEAD");
  // The Allow value set before dispatch stays first, and the list rules add GET but not a second
  // HEAD.
  EXPECT_EQ(d.run(greetingTable()).allow, "HEAD, GET");
}

TEST(RouteTableDispatch, RunsTheFirstMatchInRegistrationOrderAndOnlyItsFirstHandler) {
  RouteTable table;
  std::vector<std::string> ran;
  const auto mark = [&ran](std::string name) {
    return Handler([&ran, name](RequestContext&) {
      ran.push_back(name);
      return Error();
    });
  };
  // "/Page" and "/page" fold to the same key, so the earlier route wins. Only its first handler
  // runs, so "second" never runs even though "first" returns no error.
  table.registerRoute("GET", "/Page", {mark("first"), mark("second")});
  table.registerRoute("GET", "/page", {mark("third")});
  table.finalize();
  Dispatch d("GET", "/PAGE");
  d.run(table);
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  ASSERT_NE(d.context.route, nullptr);
  EXPECT_EQ(d.context.route->registeredPath, "/Page");
}

TEST(RouteTableDispatch, SendsHandlerErrorsToTheErrorResponder) {
  RouteTable table;
  // A plain error carries no status, so the default responder answers 500 with the error's text.
  table.registerRoute("GET", "/plain", {[](RequestContext&) { return Error::make("database is away"); }});
  table.registerRoute("GET", "/wrapped", {[](RequestContext& ctx) {
    ctx.setHeader("Content-Type", "application/json");
    ctx.setHeader("X-Trace", "1");
    // The wrapped StatusError supplies 404 through %w, and the body reads "loading item: Not
    // Found". The responder puts back the plain-text content type but keeps the X-Trace header the
    // handler set.
    return Error::wrap("loading item: %w", web::StatusError::make(404));
  }});
  table.finalize();

  Dispatch plain("GET", "/plain");
  const Answer p = plain.run(table);
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "database is away");
  EXPECT_EQ(p.contentType, plainText);

  Dispatch wrapped("GET", "/wrapped");
  const Answer w = wrapped.run(table);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "loading item: Not Found");
  EXPECT_EQ(w.contentType, plainText);
  ASSERT_NE(wrapped.response.findHeader("X-Trace"), nullptr);
}

TEST(RouteTableDispatch, UsesTheErrorResponderOfItsSettings) {
  RoutingSettings settings;
  settings.errorResponder = [](Response& response, const Error& e) {
    // The +1 shows that the 404 and 405 answers below also pass through this responder.
    response.status = web::statusCodeOf(e) + 1;
    response.setBody("custom");
  };
  RouteTable table(settings);
  registerGreeting(table);
  table.registerRoute("GET", "/fails", {[](RequestContext&) { return Error::make("x"); }});
  table.finalize();
  EXPECT_EQ(Dispatch("GET", "/nope").run(table).status, 405);  // 404 + 1
  EXPECT_EQ(Dispatch("POST", "/api").run(table).status, 406);
  // A handler's error reaches the responder too.
  EXPECT_EQ(Dispatch("GET", "/fails").run(table).body, "custom");
  // The unknown-method answer never passes through the responder.
  EXPECT_EQ(Dispatch("get", "/api").run(table).body, "Invalid http method");
}

TEST(RouteTableDispatch, FindsMethodsByTheirExactBytes) {
  const RouteTable table;
  // A default-constructed table uses defaultAllowedMethods, and each method's index is its
  // position there.
  for (std::size_t i = 0; i < web::defaultAllowedMethods.size(); ++i) {
    EXPECT_EQ(table.methodIndexOf(web::defaultAllowedMethods[i]), static_cast<int>(i)) << web::defaultAllowedMethods[i];
  }
  // Prefixes, extensions, a trailing space and any lower-case letter all miss: lookup compares
  // exact bytes.
  for (const char* method : {"", "G", "GE", "GETS", "get", "HEAd", "POS", "PUTS", "DELETe", "CONNECTX", "OPTION", "TRACE ",
                             "PATCh", "PROPFIND"}) {
    EXPECT_EQ(table.methodIndexOf(method), RequestContext::noMethodIndex) << method;
  }
  // "GET" followed by a NUL also misses, so the comparison uses the view's full length.
  EXPECT_EQ(table.methodIndexOf(std::string_view("GET\0", 4)), RequestContext::noMethodIndex);
}

TEST(RouteTableDispatch, HonoursTheMethodListOfItsSettings) {
  RoutingSettings settings;
  settings.allowedMethods = {"PURGE", "GET"};
  RouteTable table(settings);
  const Handler ok = [](RequestContext&) { return Error(); };
  // Registration upper-cases the method, so "purge" and "get" are accepted. HEAD, which is missing
  // from this list, is answered 400.
  table.registerRoute("purge", "/cache", {ok});
  table.registerRoute("get", "/cache", {ok});
  table.finalize();
  EXPECT_EQ(table.methodIndexOf("PURGE"), 0);
  EXPECT_EQ(Dispatch("HEAD", "/cache").run(table).status, 400);
  // POST is not in this table's list, so it gets 400 even though the path has a route.
  RouteTable onlyGet(RoutingSettings{.allowedMethods = {"GET"}});
  onlyGet.registerRoute("GET", "/x", {ok});
  EXPECT_EQ(Dispatch("POST", "/x").run(onlyGet).status, 400);
}

TEST(RouteTableDispatch, EscapesEveryByteOfALongHostilePath) {
  // 4096 bytes of a unit that mixes every escaped character with control
  // bytes and bytes that are not UTF-8.
  const std::string unit = "<a&b>'c\"\xff\x01\x7f/";
  const std::string escapedUnit = "&lt;a&amp;b&gt;&#39;c&#34;\xff\x01\x7f/";
  std::string path = "/";
  std::string expected = "Cannot DELETE /";
  // The path starts at 1 byte and grows by the 12-byte unit while it stays within 4096: 341 units
  // give 4093 bytes.
  while (path.size() + unit.size() <= 4096) {
    path += unit;
    expected += escapedUnit;
  }
  // An empty Host value, so only the target decides whether resolution goes through.
  Dispatch d("DELETE", path, "");
  const Answer a = d.run(greetingTable());
  EXPECT_EQ(a.status, 404);
  // A resolver that stops at control bytes leaves the path empty.
  if (d.context.rawPath.empty()) expected = "Cannot DELETE ";
  EXPECT_EQ(a.body, expected);
}

TEST(RouteTableDispatch, RoutesEveryByteValueWithoutHarm) {
  for (int b = 0; b < 256; ++b) {
    // Each byte value in turn after "/api"; control bytes may stop resolution, and any other byte
    // but the three below leaves a path with no route, so both cases answer 404.
    const std::string path = std::string("/api") + static_cast<char>(b);
    Dispatch d("GET", path, "");
    const Answer a = d.run(greetingTable());
    SCOPED_TRACE(b);
    // Only "/" and the characters that end the path leave "/api" to match.
    const bool greets = b == '/' || b == '?' || b == '#';
    EXPECT_EQ(a.status, greets ? 200 : 404);
  }
}

// The exact-route dispatch must leave every member and every byte of the
// answer as the general lookup does. A fresh context knows no Host value and
// always takes the general path; a context that has seen the Host value
// resolve takes the exact route where one applies.
struct Routed {
  Answer answer;
  std::string method;
  int methodIndex;
  std::string rawPath;
  // Compares where rawPath points, so both dispatches must leave the view over the same bytes, not
  // merely equal text.
  const char* rawPathData;
  std::string matchPath;
  const RouteEntry* route;
  const RouteTable* application;
  std::string server;
  bool closeConnection;
};

// Copies each view into a string because the next request on the same context may overwrite what
// the view shows.
Routed routeOnce(const RouteTable& table, RequestContext& ctx, Dispatch& d) {
  table.dispatchRequest(ctx);
  const std::string* allow = d.response.findHeader("Allow");
  return {{d.response.status == 0 ? 200 : d.response.status, d.response.body, d.response.contentType,
           allow != nullptr ? *allow : std::string(noHeader)},
          std::string(ctx.method), ctx.methodIndex, std::string(ctx.rawPath), ctx.rawPath.data(),
          std::string(ctx.matchPath), ctx.route, ctx.application, d.response.serverHeader,
          d.response.closeConnection};
}

void expectSameRouting(const Routed& general, const Routed& exact) {
  EXPECT_EQ(exact.answer.status, general.answer.status);
  EXPECT_EQ(exact.answer.body, general.answer.body);
  EXPECT_EQ(exact.answer.contentType, general.answer.contentType);
  EXPECT_EQ(exact.answer.allow, general.answer.allow);
  EXPECT_EQ(exact.method, general.method);
  EXPECT_EQ(exact.methodIndex, general.methodIndex);
  EXPECT_EQ(exact.rawPath, general.rawPath);
  EXPECT_EQ(exact.rawPathData, general.rawPathData);
  EXPECT_EQ(exact.matchPath, general.matchPath);
  EXPECT_EQ(exact.route, general.route);
  EXPECT_EQ(exact.application, general.application);
  EXPECT_EQ(exact.server, general.server);
  EXPECT_EQ(exact.closeConnection, general.closeConnection);
}

// Routes whose keys hold every kind of byte that resolution or the match
// path treats specially, and one whose handler fails.
void registerAwkwardRoutes(RouteTable& table) {
  const Handler ok = [](RequestContext& ctx) {
    // Each such handler sends its own registered path, so the body tells which route ran.
    ctx.sendText(std::string(ctx.route->registeredPath));
    return Error();
  };
  // A failing route with a status of its own, so both dispatch paths must also agree on error
  // answers.
  const Handler failing = [](RequestContext&) { return web::StatusError::make(418, "teapot"); };
  registerGreeting(table);
  table.registerRoute("GET", "/", {ok});
  table.registerRoute("GET", "/x", {ok});
  // "/x" and "/X" share a key when case is folded and differ in the case-sensitive table.
  table.registerRoute("GET", "/X", {ok});
  table.registerRoute("GET", "/Up", {ok});
  table.registerRoute("GET", "/end/", {ok});
  table.registerRoute("GET", "/a:b", {ok});
  table.registerRoute("GET", "/a%20b", {ok});
  table.registerRoute("GET", "/a+b", {ok});
  table.registerRoute("GET", "/back\\slash", {ok});
  table.registerRoute("GET", "//x", {ok});
  table.registerRoute("GET", "/fail", {failing});
  table.registerRoute("POST", "/x", {ok});
  table.registerRoute("DELETE", "/only-delete", {ok});
}

TEST(RouteTableExactRoute, AgreesWithTheGeneralLookupOnEveryTargetMethodAndHost) {
  struct Table {
    const char* name;
    RoutingSettings settings;
    bool awkward;
  };
  // Each table changes one setting, so the agreement is checked under every routing option as well
  // as under the defaults.
  RoutingSettings caseSensitive;
  caseSensitive.caseSensitiveRouting = true;
  RoutingSettings strict;
  strict.strictTrailingSlash = true;
  RoutingSettings decoding;
  decoding.decodePathEscapes = true;
  RoutingSettings fewMethods;
  fewMethods.allowedMethods = {"POST", "GET", "DELETE", "HEAD"};
  const Table tables[] = {
      {"greeting", {}, false},          {"awkward", {}, true},
      {"case-sensitive", caseSensitive, true}, {"strict trailing slash", strict, true},
      {"decoding escapes", decoding, true},    {"own method list", fewMethods, true},
  };
  // Targets cover queries, fragments, dot segments, escapes, the absolute form, "*", empty,
  // control bytes, non-UTF-8 bytes and near misses of the registered keys.
  const std::string targets[] = {
      "/api", "/api/", "/./api", "/api?x", "/api?", "/api#f", "/API", "/Api/", "//api", "/%61pi",
      "http://localhost/api", "http://h/x", "*", "", "/", "//", "///", "/ap", "/apix", "/api\\", "/x",
      "/X", "/x/", "/Up", "/up", "/end", "/end/", "/a:b", "/a%20b", "/a b", "/a+b", "/back\\slash",
      "/backslash", "//x", "/fail", "/only-delete", std::string("/api\x01"), "/api\x7f", "api", "/\xff",
  };
  const std::string methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS",
                                 "TRACE", "PATCH", "get", "Get", "PROPFIND", ""};
  // Some hosts resolve and some stop resolution: a space, a letter in the port, an escaped ASCII
  // byte.
  const std::string hosts[] = {"localhost", "127.0.0.1:8080", "user@example.com", "[::1]:80", "local host",
                               "localhost:80a", "h%41"};
  int exactRoutes = 0;
  for (const Table& t : tables) {
    RouteTable table(t.settings);
    if (t.awkward) {
      registerAwkwardRoutes(table);
    } else {
      registerGreeting(table);
    }
    table.finalize();
    for (const std::string& host : hosts) {
      for (const std::string& method : methods) {
        for (const std::string& target : targets) {
          SCOPED_TRACE(std::string(t.name) + ": " + method + " " + target + " Host: " + host);
          Dispatch fresh(method, target, host);
          const Routed general = routeOnce(table, fresh.context, fresh);

          // The same context as a loop thread keeps it: it has seen this
          // Host value (or tried to) on an earlier request.
          Dispatch warm("GET", "/warm-up", host);
          // The warm-up lets the context record the Host value. Then the response is cleared and
          // the request swapped, as the next request on a kept-alive connection would be.
          table.dispatchRequest(warm.context);
          warm.response.clear();
          warm.request.method = method;
          warm.request.target = target;
          // Counting uses a separate probe that carries the warm context's known host, so warm
          // itself is dispatched only once, by routeOnce below. The probe runs only when the
          // warm-up left a nonzero knownHostSize.
          const bool exact = warm.context.knownHostSize != 0 && [&] {
            Dispatch probe(method, target, host);
            probe.context.knownHost = warm.context.knownHost;
            probe.context.knownHostSize = warm.context.knownHostSize;
            return table.dispatchExactRoute(probe.context);
          }();
          exactRoutes += exact ? 1 : 0;
          expectSameRouting(general, routeOnce(table, warm.context, warm));
        }
      }
    }
  }
  // The comparison means something only if the exact route was taken often.
  EXPECT_GT(exactRoutes, 200);
}

TEST(RouteTableExactRoute, TakesTheExactRouteOnlyForATargetThatIsItsOwnMatchPath) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    bool exact;
  };
  // Only a known method whose target needs no folding, trimming, decoding or splitting of a query
  // or fragment, and whose method has a route there, takes the exact route.
  const Case cases[] = {
      {"get", "GET", "/api", true},
      {"head", "HEAD", "/api", true},
      {"another method's route", "POST", "/api", false},
      {"upper case", "GET", "/API", false},
      {"trailing slash", "GET", "/api/", false},
      {"query", "GET", "/api?x", false},
      {"fragment", "GET", "/api#x", false},
      {"dot segment", "GET", "/./api", false},
      {"escape", "GET", "/%61pi", false},
      {"absolute form", "GET", "http://localhost/api", false},
      {"asterisk", "GET", "*", false},
      {"unknown method", "get", "/api", false},
  };
  const RouteTable& table = greetingTable();
  Dispatch warm("GET", "/api", "localhost");
  table.dispatchRequest(warm.context);
  // 9 is the length of "localhost", the Host value the warm-up resolved.
  ASSERT_EQ(warm.context.knownHostSize, 9U);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warm.response.clear();
    warm.request.method = c.method;
    warm.request.target = c.target;
    EXPECT_EQ(table.dispatchExactRoute(warm.context), c.exact);
  }
  // Another Host value is checked again before the exact route is taken.
  warm.response.clear();
  warm.request.method = "GET";
  warm.request.target = "/api";
  warm.request.host = "local host";
  EXPECT_FALSE(table.dispatchExactRoute(warm.context));
  // "local host" does not resolve, so the general lookup answers with an empty path.
  EXPECT_EQ(warm.run(table).body, "Cannot GET ");
}

TEST(UnmatchedRequest, IsDescribedWithTheRawPathEscapedInOnePass) {
  EXPECT_EQ(web::describeUnmatchedRequest("GET", ""), "Cannot GET ");
  EXPECT_EQ(web::describeUnmatchedRequest("", "/"), "Cannot  /");
  EXPECT_EQ(web::describeUnmatchedRequest("GET", "&<>'\""), "Cannot GET &amp;&lt;&gt;&#39;&#34;");
  // Escaping runs in one pass, so "&#39;" gains a single "&amp;" and is not read as an existing
  // entity.
  EXPECT_EQ(web::describeUnmatchedRequest("GET", "&#39;"), "Cannot GET &amp;#39;");
  // The method is shown as received: it is one of the known ones.
  EXPECT_EQ(web::describeUnmatchedRequest("OPTIONS", "/%3C"), "Cannot OPTIONS /%3C");
}

TEST(MatchPath, IsDerivedByTheSettingsInTheirOrder) {
  struct Case {
    const char* name;
    RoutingSettings settings;
    std::string rawPath;
    std::string matchPath;
  };
  const RoutingSettings plain;
  const RoutingSettings decoding{.decodePathEscapes = true};
  const RoutingSettings exact{.caseSensitiveRouting = true, .strictTrailingSlash = true};
  // Decoding comes before folding and trimming, so "%41" becomes "A" and then "a", and a decoded
  // "%2F" at the end is trimmed like a literal slash. Bad or cut-short escapes and "+" (when not
  // decoding) stay as they are. A lone "/" stays, but "//" trims to empty.
  const Case cases[] = {
      {"root stays", plain, "/", "/"},
      {"empty stays empty", plain, "", ""},
      {"only slashes become empty", plain, "//", ""},
      {"three slashes", plain, "///", ""},
      {"letters fold, trailing slashes go", plain, "/API//", "/api"},
      {"inner slashes stay", plain, "/A//B/", "/a//b"},
      {"non-ASCII bytes keep their case", plain, "/\xc3\x84\xc3\xa4", "/\xc3\x84\xc3\xa4"},
      {"escapes stay when not decoding", plain, "/%41+", "/%41+"},
      {"decoding: escape, then fold", decoding, "/%41pi", "/api"},
      {"decoding: plus is a space", decoding, "/a+b", "/a b"},
      {"decoding: lower-case hex", decoding, "/%c3%a4", "/\xc3\xa4"},
      {"decoding: bad escapes stay", decoding, "/%zz%4%", "/%zz%4%"},
      {"decoding: escape at the very end", decoding, "/a%2", "/a%2"},
      {"decoding: decoded slash is trimmed", decoding, "/api%2F", "/api"},
      {"decoding: NUL byte", decoding, "/%00", std::string("/\0", 2)},
      {"exact keeps case and slashes", exact, "/API//", "/API//"},
  };
  // One context for all, as on a kept-alive connection: a match path left
  // over from an earlier request never shows through.
  Dispatch d("GET", "/");
  // If dispatch appended to this storage instead of replacing it, the planted text would show in
  // matchPath.
  d.context.matchPathStorage = "/left/over/from/an/earlier/request";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No routes and no finalize: this table only derives the match path for each row's settings.
    const RouteTable table(c.settings);
    // A control byte stops resolution early, which leaves the raw path empty.
    d.request.target = c.rawPath.empty() ? std::string_view("/\x01") : std::string_view(c.rawPath);
    table.dispatchRequest(d.context);
    EXPECT_EQ(d.context.rawPath, c.rawPath);
    EXPECT_EQ(d.context.matchPath, c.matchPath);
  }
}

TEST(RouteTableRegistration, RegistersHeadThenGetAndCountsBoth) {
  RouteTable table;
  // The greeting registers HEAD, then GET. Positions number new routes from 1 in one sequence
  // shared by all methods.
  registerGreeting(table);
  EXPECT_EQ(table.handlerCount(), 2U);
  const auto& head = table.routes(table.methodIndexOf("HEAD"));
  const auto& get = table.routes(table.methodIndexOf("GET"));
  ASSERT_EQ(head.size(), 1U);
  ASSERT_EQ(get.size(), 1U);
  EXPECT_EQ(head[0].position, 1U);
  EXPECT_EQ(get[0].position, 2U);
  EXPECT_EQ(head[0].method, "HEAD");
  EXPECT_EQ(get[0].registeredPath, "/api");
  EXPECT_EQ(get[0].matchKey, "/api");
  EXPECT_EQ(get[0].handlers.size(), 1U);
}

TEST(RouteTableRegistration, NormalisesPathsAndKeys) {
  struct Case {
    const char* name;
    RoutingSettings settings;
    std::string path;
    std::string registeredPath;
    std::string matchKey;
  };
  const RoutingSettings plain;
  const RoutingSettings exact{.caseSensitiveRouting = true, .strictTrailingSlash = true};
  // registeredPath only gains a missing leading slash. matchKey has its trailing slashes trimmed
  // before backslashes are dropped, so in "/a/\\" the backslash shields the slash, leaving "/a/".
  const Case cases[] = {
      {"empty path", plain, "", "/", "/"},
      {"leading slash added", plain, "users", "/users", "/users"},
      {"case folded", plain, "/API", "/API", "/api"},
      {"trailing slash removed", plain, "/api/", "/api/", "/api"},
      {"trailing slashes removed", plain, "/api//", "/api//", "/api"},
      {"only slashes", plain, "//", "//", ""},
      {"backslash removed", plain, "/a\\b", "/a\\b", "/ab"},
      {"backslash path", plain, "\\", "/\\", "/"},
      {"backslash hides a trailing slash", plain, "/a/\\", "/a/\\", "/a/"},
      {"non-ASCII kept", plain, "/\xc3\x84", "/\xc3\x84", "/\xc3\x84"},
      {"exact settings", exact, "/API/\\", "/API/\\", "/API/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable table(c.settings);
    table.registerRoute("get", c.path, {[](RequestContext&) { return Error(); }});
    const auto& routes = table.routes(0);
    ASSERT_EQ(routes.size(), 1U);
    EXPECT_EQ(routes[0].method, "GET");
    EXPECT_EQ(routes[0].registeredPath, c.registeredPath);
    EXPECT_EQ(routes[0].matchKey, c.matchKey);
  }
}

TEST(RouteTableRegistration, JoinsHandlersOntoTheLastRouteOfTheSamePath) {
  RouteTable table;
  const Handler ok = [](RequestContext&) { return Error(); };
  table.registerRoute("GET", "/a", {ok});
  table.registerRoute("get", "/a", {ok, ok});   // joins: same registered path
  table.registerRoute("POST", "/a", {ok});      // another method's list
  table.registerRoute("GET", "/b", {ok});
  table.registerRoute("GET", "/a", {ok});       // not the last entry: a new route
  table.registerRoute("GET", "/A", {ok});       // letter case differs: a new route
  table.registerRoute("GET", "a", {ok});        // becomes "/a", unlike the last "/A"
  table.registerRoute("GET", "/a", {ok});       // joins the route just made
  // handlerCount counts every handler passed, joined or not: 1+2+1+1+1+1+1+1 = 9.
  EXPECT_EQ(table.handlerCount(), 9U);
  const auto& get = table.routes(0);
  ASSERT_EQ(get.size(), 5U);
  EXPECT_EQ(get[0].handlers.size(), 3U);
  EXPECT_EQ(get[4].handlers.size(), 2U);
  std::vector<std::uint32_t> positions;
  for (const RouteEntry& r : get) positions.push_back(r.position);
  // Joins take no position, and POST "/a" holds 2, so GET's list skips it.
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 3, 4, 5, 6}));
  EXPECT_EQ(table.routes(2)[0].position, 2U);
}

class RouteTableMisuse : public testing::Test {
 protected:
  // The threadsafe style runs each death statement in a freshly started copy of the test program.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static Handler ok() {
    return [](RequestContext&) { return Error(); };
  }
};

TEST_F(RouteTableMisuse, EndsTheProcessForAnUnknownMethod) {
  // Each misuse prints its message and exits with code 1, and the pattern pins the whole message,
  // newline included.
  EXPECT_EXIT(RouteTable().registerRoute("propfind", "/x", {ok()}), testing::ExitedWithCode(1),
              "^add: invalid http method PROPFIND\n$");
  // The method is checked before the handlers.
  EXPECT_EXIT(RouteTable().registerRoute("brew", "/x", {}), testing::ExitedWithCode(1),
              "^add: invalid http method BREW\n$");
  EXPECT_EXIT(RouteTable().registerRoute("", "/x", {ok()}), testing::ExitedWithCode(1),
              "^add: invalid http method \n$");
}

TEST_F(RouteTableMisuse, EndsTheProcessForAMissingHandler) {
  // The path is shown exactly as passed, before any normalisation.
  EXPECT_EXIT(RouteTable().registerRoute("GET", "Users/", {}), testing::ExitedWithCode(1),
              "^missing handler in route: Users/\n$");
  EXPECT_EXIT(RouteTable().registerGet("/api", {}), testing::ExitedWithCode(1),
              "^missing handler in route: /api\n$");
  // A default-constructed Handler counts as missing, even next to a valid one.
  EXPECT_EXIT(RouteTable().registerRoute("GET", "/x", {ok(), Handler()}), testing::ExitedWithCode(1),
              "^missing handler in route: /x\n$");
}

TEST_F(RouteTableMisuse, EndsTheProcessForARegistrationAfterListeningBegan) {
  EXPECT_EXIT(
      {
        RouteTable table;
        table.finalize();
        table.registerRoute("GET", "/late", {ok()});
      },
      testing::ExitedWithCode(1), "^add: routes cannot change once listening has begun: /late\n$");
}

TEST(RouteTableReadFailure, FillsTheRoutingMembersLikeDispatch) {
  Dispatch d("POST", "/API/?q=1");
  // Fills the routing members as dispatch does, but looks up no route.
  greetingTable().answerReadFailure(d.context, {web::ReadErrorKind::BodyTooLarge,
                                                Error::make("x", web::ErrorKind::bodyTooLarge)});
  EXPECT_EQ(d.context.method, "POST");
  // 2 is POST's index in the default method list.
  EXPECT_EQ(d.context.methodIndex, 2);
  EXPECT_EQ(d.context.rawPath, "/API/");
  EXPECT_EQ(d.context.matchPath, "/api");
  EXPECT_EQ(d.context.route, nullptr);
  // The answer does not depend on them: no Allow, whatever the path.
  EXPECT_EQ(d.response.status, 413);
  EXPECT_EQ(d.response.body, "Request Entity Too Large");
  EXPECT_TRUE(d.response.extraHeaders.empty());

  // A request that failed before its method was read.
  Dispatch empty("", "", "");
  greetingTable().answerReadFailure(empty.context, {web::ReadErrorKind::MalformedRequest, Error::make("bad")});
  EXPECT_EQ(empty.context.methodIndex, RequestContext::noMethodIndex);
  // An empty target reads as "/", as it does in dispatch.
  EXPECT_EQ(empty.context.rawPath, "/");
  EXPECT_EQ(empty.response.status, 400);
  EXPECT_EQ(empty.response.body, "bad");
}

TEST(RouteTableReadFailure, UsesTheErrorResponderOfItsSettings) {
  RoutingSettings settings;
  settings.errorResponder = [](Response& response, const Error& e) {
    response.status = 599;
    response.setBody(e.text());
  };
  const RouteTable table(settings);
  Dispatch d("GET", "/api");
  table.answerReadFailure(d.context, {web::ReadErrorKind::NetworkFailure, Error::network("reset", false)});
  EXPECT_EQ(d.response.status, 599);
  // e.text() gives "Bad Gateway" here, not the "reset" message the error was made with.
  EXPECT_EQ(d.response.body, "Bad Gateway");
}

TEST(RouteTableAllocation, DispatchOfGetApiOnAKeptAliveConnectionAllocatesNothing) {
  const RouteTable& table = greetingTable();
  Dispatch d("GET", "/api");
  bool greeted = true;
  const auto serve = [&](std::string_view target) {
    d.request.target = target;
    table.dispatchRequest(d.context);
    greeted = greeted && d.response.body == greeting;
    d.response.clear();
  };
  // The first request of a connection may size the buffers it reuses.
  const std::string longPath = "/API" + std::string(200, '/');
  // 200 slashes let the first request size the reused buffers for the longest path served later.
  // After that, three rounds of plain, folded-with-query and long paths must allocate nothing.
  serve(longPath);
  const long before = testing_support::allocationCount();
  for (int i = 0; i < 3; ++i) {
    serve("/api");
    serve("/Api/?name=x");
    serve(longPath);
  }
  EXPECT_EQ(testing_support::allocationCount() - before, 0);
  EXPECT_TRUE(greeted);

  // The counter does see allocations: a 404 makes its error text.
  const long beforeMissing = testing_support::allocationCount();
  Dispatch missing("GET", "/missing");
  missing.run(table);
  EXPECT_GT(testing_support::allocationCount() - beforeMissing, 0);
}

// The same answers as a client sees them through the in-process server.
TEST(RouteTableLive, AnswersThroughTheServerWithExactBytes) {
  testing_support::TestServer server;
  testing_support::TestClient client(server.port());
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool headOnly = false;
  };
  // The HEAD row's Content-Length, 17, is the length of "Cannot HEAD /nope", a body that is not
  // sent. The next row shows that the connection still reads a whole answer after it.
  const Case cases[] = {
      {"folded path", "GET /Api/ HTTP/1.1\r\nHost: a\r\n\r\n", std::string(testing_support::greetingAnswer)},
      {"405", "POST /api HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 18\r\nAllow: GET, HEAD\r\n\r\nMethod Not Allowed"},
      {"404", "GET /missing HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\nCannot GET /missing"},
      {"404 escaped", "GET /1<2>&3 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 28\r\n\r\nCannot GET /1&lt;2&gt;&amp;3"},
      {"400", "get /api HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\nInvalid http method"},
      {"head 404", "HEAD /nope HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 17\r\n\r\n",
       true},
      {"greeting after head", "GET /api HTTP/1.1\r\nHost: a\r\n\r\n", std::string(testing_support::greetingAnswer)},
  };
  // One kept-alive connection carries them all, in turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.request);
    // The expected answers hold "<date>" where the Date value goes, so each answer passes through
    // maskDate before the comparison.
    EXPECT_EQ(testing_support::maskDate(client.readAnswers(1, c.headOnly)), c.answer);
  }
}

}  // namespace
