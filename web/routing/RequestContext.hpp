#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/errors/Error.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/server/Response.hpp"

namespace web {

class RouteTable;
struct RouteEntry;

// The per-request object a Handler receives. One lives with each connection
// and serves its requests in turn; nothing of a request carries over.
class RequestContext {
 public:
  static constexpr int noMethodIndex = -1;

  RequestContext(IncomingRequest& request, Response& response) noexcept
      : request(&request), response(&response) {}

  void setStatus(int status) noexcept { response->status = status; }
  // Sets a response header, replacing any value it had.
  void setHeader(std::string_view name, std::string_view value) { response->setHeader(name, value); }
  // Adds `value` to a comma-separated response header unless already listed.
  void appendHeader(std::string_view name, std::string_view value);
  // Replaces the response body; status and content type stay.
  void sendText(std::string_view text) { response->body.assign(text); }

  // Forgets the routing members of the previous request.
  void clear() noexcept {
    method = rawPath = {};
    methodIndex = noMethodIndex;
    matchPath.clear();
    route = nullptr;
  }

  const RouteTable* application = nullptr;
  IncomingRequest* request;
  Response* response;
  std::string_view method;
  int methodIndex = noMethodIndex;
  std::string_view rawPath;
  std::string matchPath;  // keeps its capacity across requests
  const RouteEntry* route = nullptr;
};

// A request handler: success, or an error for the error responder.
using Handler = std::function<Error(RequestContext&)>;

}  // namespace web
