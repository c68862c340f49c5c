#pragma once

#include <cstdint>
#include <string_view>
#include <thread>

#include "web/base/Error.hpp"
#include "web/routing/RequestContext.hpp"
#include "web/routing/RouteTable.hpp"
#include "web/routing/RoutingHooks.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/Listener.hpp"

namespace testing_support {

// The body the tests' stand-in for the service's one route answers with.
inline constexpr std::string_view greeting = "Hello, Backend";

// Answers with the greeting, as the service's greeting handler does.
web::Error greet(web::RequestContext& ctx);

// Registers the service's one route: HEAD and GET of /api, greeted.
void registerGreeting(web::RouteTable& table);

// The web rooms put together as the service puts them (route table, routing
// hooks, connection server), serving the greeting on an ephemeral loopback
// port, in this process, accepting on a thread of its own; shut down when
// the object goes.
class TestServer {
 public:
  explicit TestServer(web::ConnectionSettings settings = {}, web::RoutingSettings routing = {});
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  std::uint16_t port() const noexcept { return listener_.port(); }
  web::ConnectionServer& server() noexcept { return server_; }

 private:
  web::RouteTable routes_;
  web::RoutingHooks hooks_;
  web::ConnectionServer server_;
  web::Listener listener_;
  std::thread acceptor_;
};

}  // namespace testing_support
