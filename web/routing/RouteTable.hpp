#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/errors/ErrorResponder.hpp"
#include "web/routing/RequestContext.hpp"

namespace web {

// The methods a route table knows unless told otherwise, in the order that
// "Allow" headers list them.
inline constexpr std::array<std::string_view, 9> defaultAllowedMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

struct RoutingSettings {
  bool caseSensitiveRouting = false;
  bool strictTrailingSlash = false;
  bool decodePathEscapes = false;
  // The known methods; a method's index is its place here. Empty means
  // defaultAllowedMethods.
  std::vector<std::string> allowedMethods{};
  // Turns handler errors, unmatched requests and failed reads into answers;
  // nullptr means DefaultErrorResponder.
  ErrorResponder errorResponder = nullptr;
};

// One registered route.
struct RouteEntry {
  std::string method;          // one of the allowed methods
  std::string registeredPath;  // as registered, with a leading "/"
  std::string matchKey;        // what a request's matchPath must equal
  std::vector<Handler> handlers;  // never empty; only the first runs
  std::uint32_t position = 0;  // registration order over all methods, from 1
  // A target equal to matchKey is its own raw path and match path (given a
  // Host value that resolves): it holds no byte that resolving or deriving
  // the match path would treat specially.
  bool exactTarget = false;
  // The first handler when it is a plain function: called without going
  // through std::function.
  Error (*plainHandler)(RequestContext&) = nullptr;
};

// Returns "Cannot <method> <path>" with "&", "'", "<", ">" and '"' in the
// path replaced by their HTML character references.
[[nodiscard]] std::string describeUnmatchedRequest(std::string_view method, std::string_view rawPath);

// One ordered list of routes per allowed method. Routes are registered on
// one thread before listening; finalize() then freezes the table, and from
// then on it is only read, from any number of threads, without locks.
class RouteTable {
 public:
  explicit RouteTable(RoutingSettings settings = {});
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Adds `handlers` for `method` (any letter case) and `path`, joining them
  // to the method's last route when that has the same registered path.
  // Misuse is a programming error that ends the process with a fixed text on
  // standard error: an unknown method ("add: invalid http method %s"), no
  // handler or an empty one ("missing handler in route: %s"), or a table
  // already frozen.
  void registerRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  // Registers HEAD, then GET, with the same path and handlers.
  void registerGet(std::string_view path, const std::vector<Handler>& handlers);
  // Freezes the table once listening begins.
  void finalize() noexcept { finalized_ = true; }

  // Handlers registered so far, counted per registration.
  [[nodiscard]] std::uint32_t handlerCount() const noexcept { return handlerCount_.load(std::memory_order_relaxed); }
  // The settings, the error responder and the methods filled in.
  [[nodiscard]] const RoutingSettings& settings() const noexcept { return settings_; }
  // The routes of the method at `methodIndex`, in registration order.
  [[nodiscard]] const std::vector<RouteEntry>& routes(int methodIndex) const noexcept {
    return routes_[static_cast<std::size_t>(methodIndex)];
  }
  // Returns the index of `method` among the allowed methods (exact bytes,
  // letter case included), or RequestContext::noMethodIndex.
  [[nodiscard]] int methodIndexOf(std::string_view method) const noexcept;
  // Returns the first route of the method at `methodIndex` whose match key
  // equals `matchPath`, or nullptr.
  [[nodiscard]] const RouteEntry* findRoute(int methodIndex, std::string_view matchPath) const noexcept;

  // Routes the request of `ctx`: fills its routing members (method, its
  // index, the raw path of the target and the match path), then runs the
  // first matching route's first handler, or leaves the answer in the
  // response: 400 for an unknown method, 405 with "Allow" when only other
  // methods have the path, 404 otherwise. Handler errors go to the error
  // responder.
  void dispatchRequest(RequestContext& ctx) const;
  // Dispatches the request of `ctx` as dispatchRequest would, with the same
  // members and answer, when its target is byte for byte the match key of a
  // route marked exactTarget and its Host value is the one the context last
  // saw resolve; returns false, having done nothing, otherwise.
  bool dispatchExactRoute(RequestContext& ctx) const;
  // Answers a request whose reading failed: fills the routing members of
  // `ctx` as dispatch does (the answer does not depend on them), then lets
  // onServerError hand the answer to the error responder.
  void answerReadFailure(RequestContext& ctx, const RequestReadError& failure) const;

 private:
  int indexOfMethod(std::string_view method) const noexcept;
  bool takeExactRoute(RequestContext& ctx) const;
  // dispatchRequest for a request that takes no exact route.
  void dispatchResolving(RequestContext& ctx) const;
  const RouteEntry* routeMatching(int methodIndex, std::string_view matchPath) const noexcept;
  void fillMembers(RequestContext& ctx) const;
  void answerUnmatched(RequestContext& ctx) const;

  RoutingSettings settings_;
  std::vector<std::vector<RouteEntry>> routes_;
  std::atomic<std::uint32_t> handlerCount_{0};
  std::atomic<std::uint32_t> positions_{0};
  bool finalized_ = false;
  bool hasDefaultMethods_ = false;  // the allowed methods are the defaults, in their order
};

}  // namespace web
