#pragma once

#include "web/request/IncomingRequest.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/routing/RouteTable.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/Response.hpp"

namespace web {

// Connects a route table to a connection server: requests read whole go to
// the table's dispatch, failed reads to its read-failure answer. Each loop
// thread dispatches through a RequestContext of its own, kept from one
// request to the next, so dispatch allocates nothing once its match path
// storage has grown. The table must outlive the hooks.
class RoutingHooks final : public RequestHooks {
 public:
  explicit RoutingHooks(const RouteTable& routes) noexcept : routes_(&routes) {}

  void dispatchRequest(IncomingRequest& request, Response& response) override;
  void onServerError(IncomingRequest& request, Response& response, const RequestReadError& failure) override;

 private:
  const RouteTable* routes_;
};

}  // namespace web
