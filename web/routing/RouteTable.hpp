#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/routing/RequestContext.hpp"

namespace web {

struct RoutingSettings {
  bool caseSensitiveRouting = false;
  bool strictTrailingSlash = false;
  bool decodePathEscapes = false;
};

// The methods the route table knows, in the order of "Allow" headers.
inline constexpr std::array<std::string_view, 9> allowedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Returns the index of `method` in allowedMethods (exact bytes), or -1.
int methodIndexOf(std::string_view method) noexcept;

struct RouteEntry {
  std::string method;
  std::string registeredPath;
  std::string matchKey;
  std::vector<Handler> handlers;
  std::uint32_t position = 0;
};

// One ordered list of routes per method. Routes are registered before
// listening; finalize() then freezes the table, and from then on it is only
// read, from any number of threads, without locks.
class RouteTable {
 public:
  explicit RouteTable(const RoutingSettings& settings = {}) : settings_(settings) {}

  // Adds a route; misuse (an unknown method, no handler) ends the process.
  void registerRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  // Registers HEAD, then GET, with the same path and handlers.
  void registerGet(std::string_view path, std::vector<Handler> handlers);
  void finalize() noexcept { finalized_ = true; }

  std::uint32_t handlerCount() const noexcept { return handlerCount_; }
  const std::vector<RouteEntry>& routes(int methodIndex) const noexcept { return routes_[methodIndex]; }
  const RoutingSettings& settings() const noexcept { return settings_; }

  // Fills the routing members of `ctx`, picks the route and runs its handler,
  // or leaves the 400/404/405 answer in the response.
  void dispatchRequest(RequestContext& ctx) const;

 private:
  RoutingSettings settings_;
  std::array<std::vector<RouteEntry>, allowedMethods.size()> routes_;
  std::uint32_t handlerCount_ = 0;
  std::uint32_t positions_ = 0;
  bool finalized_ = false;
};

}  // namespace web
