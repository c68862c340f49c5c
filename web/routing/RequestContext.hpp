#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "web/base/Error.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/server/Response.hpp"

namespace web {

class RouteTable;
struct RouteEntry;

// The per-request object a Handler receives. One lives with each loop
// thread (see RoutingHooks) and serves its requests in turn: dispatch fills
// every routing member anew, and matchPathStorage keeps its capacity, so
// that routing allocates nothing. Handlers must not hold on to it after they
// return.
class RequestContext {
 public:
  static constexpr int noMethodIndex = -1;

  RequestContext() noexcept = default;
  RequestContext(IncomingRequest& request, Response& response) noexcept
      : request(&request), response(&response) {}

  // Sets the status code of the response.
  void setStatus(int status) noexcept { response->status = status; }
  // Sets a response header by the response's header rules, replacing any
  // value it had.
  void setHeader(std::string_view name, std::string_view value) { response->setHeader(name, value); }
  // Adds `value` to a comma-separated response header: an absent or empty
  // header becomes `value`; a value already listed (the whole text, the
  // first item before ",", the last item after " ", or " value," within) is
  // skipped; otherwise ", " and `value` are added. The header is set only
  // when its text changed.
  void appendHeader(std::string_view name, std::string_view value);
  // Replaces the response body with `text`; status and content type stay.
  void sendText(std::string_view text) { response->setBody(text); }

  // The route table that dispatches the request.
  const RouteTable* application = nullptr;
  IncomingRequest* request = nullptr;
  Response* response = nullptr;
  // The routing members, filled when dispatch (or the read-failure answer)
  // begins. The views point into the request and live as long as it does.
  std::string_view method;  // exactly as received
  int methodIndex = noMethodIndex;  // place of `method` in the allowed methods
  std::string_view rawPath;  // the target's path, undecoded; empty when resolution stopped early
  // The key matched against the routes' match keys: `rawPath` itself when
  // deriving it changes nothing, otherwise a view of matchPathStorage.
  std::string_view matchPath;
  // Holds a match path that differs from the raw path; keeps its capacity
  // from one request to the next.
  std::string matchPathStorage;
  const RouteEntry* route = nullptr;  // the route chosen; nullptr until one matches

  // A Host value already seen to resolve (the route table's exact-route
  // dispatch skips checking it again); its size is 0 while none is known.
  // A loop thread's context sees the same few clients again and again.
  static constexpr std::size_t knownHostCapacity = 64;
  std::array<char, knownHostCapacity> knownHost{};
  std::size_t knownHostSize = 0;
};

// A request handler: returns success, or an error for the error responder.
using Handler = std::function<Error(RequestContext&)>;

}  // namespace web
