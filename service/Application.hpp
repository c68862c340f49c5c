#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "service/ServerSettings.hpp"
#include "web/base/Error.hpp"
#include "web/routing/RouteTable.hpp"
#include "web/routing/RoutingHooks.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/Listener.hpp"

namespace service {

// The web application: its settings, its route table and its connection
// server, which reaches the table through the routing hooks (dispatchRequest
// for a request read whole, onServerError for a failed read). Routes are
// registered first; listenOn() then serves until accepting fails for good.
class Application final {
 public:
  explicit Application(ServerSettings settings);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  const ServerSettings& settings() const noexcept { return settings_; }
  web::RouteTable& routes() noexcept { return routes_; }
  web::ConnectionServer& server() noexcept { return server_; }

  void registerRoute(std::string_view method, std::string_view path, std::vector<web::Handler> handlers) {
    routes_.registerRoute(method, path, std::move(handlers));
  }
  void registerGet(std::string_view path, std::vector<web::Handler> handlers) {
    routes_.registerGet(path, std::move(handlers));
  }

  // Opens the listening socket, freezes the routes and prints the banner;
  // returns "failed to listen: ..." when the socket cannot be opened.
  web::Error listen(std::string_view address);
  // Serves on the socket opened by listen() until accepting fails for good.
  web::Error serve();
  // listen(), then serve().
  web::Error listenOn(std::string_view address);

  // The port listen() bound (useful with port 0).
  std::uint16_t port() const noexcept { return listener_.port(); }
  // Stops accepting, so serve() returns (tests); the loops end with the
  // Application.
  void shutdown() noexcept;

 private:
  ServerSettings settings_;
  web::RouteTable routes_;
  web::RoutingHooks hooks_;
  web::ConnectionServer server_;
  web::Listener listener_;
};

// Returns an Application with the default settings.
std::unique_ptr<Application> createApplication(ServerSettings settings = {});

}  // namespace service
