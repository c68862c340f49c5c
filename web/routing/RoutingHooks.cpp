#include "web/routing/RoutingHooks.hpp"

#include <memory>

namespace web {
namespace {

// A loop thread serves one request at a time and dispatch runs to its end
// before the next begins, so one context per thread serves every
// connection of its loop; its match path storage keeps its capacity. The
// pointer is plain thread data, so the path every request takes costs one
// load and one test; the context is made on the thread's first request.
thread_local RequestContext* threadContext = nullptr;

[[gnu::noinline]] RequestContext* makeThreadContext() {
  // Owns the context until the thread ends.
  thread_local std::unique_ptr<RequestContext> owner = std::make_unique<RequestContext>();
  threadContext = owner.get();
  return threadContext;
}

inline RequestContext& contextFor(IncomingRequest& request, Response& response) {
  RequestContext* ctx = threadContext;
  if (ctx == nullptr) [[unlikely]] ctx = makeThreadContext();
  ctx->request = &request;
  ctx->response = &response;
  return *ctx;
}

}  // namespace

void RoutingHooks::dispatchRequest(IncomingRequest& request, Response& response) {
  routes_->dispatchRequest(contextFor(request, response));
}

void RoutingHooks::onServerError(IncomingRequest& request, Response& response, const RequestReadError& failure) {
  routes_->answerReadFailure(contextFor(request, response), failure);
}

}  // namespace web
