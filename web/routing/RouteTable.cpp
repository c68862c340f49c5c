#include "web/routing/RouteTable.hpp"

#include <cstdio>
#include <unistd.h>

#include "web/errors/ErrorResponder.hpp"
#include "web/errors/StatusError.hpp"
#include "web/request/RequestTarget.hpp"

namespace web {

int methodIndexOf(std::string_view method) noexcept {
  for (std::size_t i = 0; i < allowedMethods.size(); ++i) {
    if (allowedMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

void RouteTable::registerRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const int index = methodIndexOf(upper);
  if (index < 0) {
    std::fprintf(stderr, "add: invalid http method %s\n", upper.c_str());
    _exit(1);
  }
  RouteEntry e;
  e.method = upper;
  e.registeredPath = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  e.matchKey = e.registeredPath;
  for (char& c : e.matchKey) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  handlerCount_ += static_cast<std::uint32_t>(handlers.size());
  e.handlers = std::move(handlers);
  e.position = ++positions_;
  routes_[index].push_back(std::move(e));
}

void RouteTable::registerGet(std::string_view path, std::vector<Handler> handlers) {
  registerRoute("HEAD", path, handlers);
  registerRoute("GET", path, std::move(handlers));
}

void RouteTable::dispatchRequest(RequestContext& ctx) const {
  ctx.application = this;
  ctx.method = ctx.request->method;
  ctx.methodIndex = methodIndexOf(ctx.method);
  ctx.rawPath = resolveRequestTarget(ctx.request->target, ctx.request->host).path;
  ctx.matchPath.assign(ctx.rawPath);
  for (char& c : ctx.matchPath) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (ctx.matchPath.size() > 1 && ctx.matchPath.back() == '/') ctx.matchPath.pop_back();
  if (ctx.methodIndex < 0) {
    ctx.setStatus(400);
    ctx.sendText("Invalid http method");
    return;
  }
  for (const RouteEntry& r : routes_[ctx.methodIndex]) {
    if (r.matchKey == ctx.matchPath) {
      ctx.route = &r;
      if (Error e = r.handlers.front()(ctx)) DefaultErrorResponder(ctx, e);
      return;
    }
  }
  DefaultErrorResponder(ctx, StatusError::make(404, "Cannot " + std::string(ctx.method) + " " + std::string(ctx.rawPath)));
}

}  // namespace web
