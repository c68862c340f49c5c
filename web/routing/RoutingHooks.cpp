#include "web/routing/RoutingHooks.hpp"

namespace web {
namespace {

// A loop thread serves one request at a time and dispatch runs to its end
// before the next begins, so one context per thread serves every
// connection of its loop; its match path storage keeps its capacity.
RequestContext& threadContext(IncomingRequest& request, Response& response) noexcept {
  thread_local RequestContext ctx;
  ctx.request = &request;
  ctx.response = &response;
  return ctx;
}

}  // namespace

void RoutingHooks::dispatchRequest(IncomingRequest& request, Response& response) {
  routes_->dispatchRequest(threadContext(request, response));
}

void RoutingHooks::onServerError(IncomingRequest& request, Response& response, const RequestReadError& failure) {
  routes_->answerReadFailure(threadContext(request, response), failure);
}

}  // namespace web
