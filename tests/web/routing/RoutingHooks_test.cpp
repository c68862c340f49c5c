/*
 * Tests RoutingHooks against a route table with one greeting route. The tests cover dispatch of
 * matching and unmatched paths, the answer to a failed header read, and that repeated dispatch
 * allocates nothing once match storage has grown. The table is built and finalized once, and each
 * test wraps it in its own RoutingHooks.
 */
#include "web/routing/RoutingHooks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/TestServer.hpp"
#include "support/allocation/AllocationCounter.hpp"

namespace {

using web::Error;
using web::IncomingRequest;
using web::ReadErrorKind;
using web::Response;

const web::RouteTable& greetingTable() {
  // Built on the first call and never freed, so every test shares one finalized table.
  static const web::RouteTable* const table = [] {
    auto* t = new web::RouteTable;
    testing_support::registerGreeting(*t);
    t->finalize();
    return t;
  }();
  return *table;
}

// Sets only method, target and protocol.
IncomingRequest get(std::string_view target) {
  IncomingRequest request;
  request.method = "GET";
  request.target = target;
  request.protocol = "HTTP/1.1";
  return request;
}

TEST(RoutingHooks, DispatchesThroughTheRouteTable) {
  web::RoutingHooks hooks(greetingTable());
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // The expected answers are: status 0 for a matched route, /api matched regardless of case or a
  // trailing slash, and 404 with text only for the unmatched path.
  const Case cases[] = {
      {"/api", 0, std::string(testing_support::greeting)},
      {"/API/", 0, std::string(testing_support::greeting)},
      {"/missing", 404, "Cannot GET /missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    IncomingRequest request = get(c.target);
    Response response;
    hooks.dispatchRequest(request, response);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(RoutingHooks, AnswersAFailedReadThroughTheRouteTable) {
  web::RoutingHooks hooks(greetingTable());
  IncomingRequest request;
  Response response;
  hooks.onServerError(request, response,
                      {ReadErrorKind::HeaderBufferOverflow, Error::make("x", web::ErrorKind::headerBufferOverflow)});
  EXPECT_EQ(response.status, 431);
  EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "Request Header Fields Too Large");
}

// Requests of different connections pass through one thread's context: the
// match path storage it grew for one is there for the next.
TEST(RoutingHooks, DispatchAllocatesNothingOnceItsStorageHasGrown) {
  web::RoutingHooks hooks(greetingTable());
  // "/API" followed by 200 slashes still reaches the greeting, and the first dispatch grows the
  // match path storage to fit it.
  const std::string longPath = "/API" + std::string(200, '/');
  IncomingRequest first = get(longPath);
  Response firstResponse;
  hooks.dispatchRequest(first, firstResponse);
  ASSERT_EQ(firstResponse.body, testing_support::greeting);

  IncomingRequest other = get(longPath);
  Response otherResponse;
  // Reserved before counting so that writing the greeting into the body is not counted.
  otherResponse.body.reserve(64);
  const long before = testing_support::allocationCount();
  for (int i = 0; i < 3; ++i) {
    // The long path, a mixed-case path with a slash and a query, and the plain path all reach the
    // greeting, three rounds each.
    for (std::string_view target : {std::string_view(longPath), std::string_view("/Api/?q=1"), std::string_view("/api")}) {
      other.target = target;
      otherResponse.clear();
      hooks.dispatchRequest(other, otherResponse);
    }
  }
  EXPECT_EQ(testing_support::allocationCount() - before, 0);
  EXPECT_EQ(otherResponse.body, testing_support::greeting);
}

}  // namespace
