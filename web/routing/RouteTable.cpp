#include "web/routing/RouteTable.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "web/base/CharClass.hpp"
#include "web/errors/StatusError.hpp"
#include "web/request/RequestTarget.hpp"

namespace web {
namespace {

// What a byte of a path becomes in the text of a 404 answer; empty for
// bytes that stand as they are.
constexpr auto htmlEscapes = [] {
  std::array<std::string_view, 256> table{};
  table['&'] = "&amp;";
  table['\''] = "&#39;";
  table['<'] = "&lt;";
  table['>'] = "&gt;";
  table['"'] = "&#34;";
  return table;
}();

// Ends the process for a misuse of the route table: a programming error, so
// it is reported and never returned.
[[noreturn]] void failRegistration(std::string_view format, std::string_view argument) {
  std::string text;
  const auto at = format.find("%s");
  text.append(format.substr(0, at)).append(argument).append(format.substr(at + 2));
  // One write, so the text arrives whole; a failure to write changes nothing.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(1);
}

// True when `a` and `b` hold the same bytes. Keys of up to 16 bytes, which
// most paths are, compare in two loads from each side.
[[gnu::always_inline]] inline bool sameBytes(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n <= 8) {
    const std::uint32_t w = 0;
    return load(x, w) == load(y, w) && load(x + n - 4, w) == load(y + n - 4, w);
  }
  if (n <= 16) {
    const std::uint64_t w = 0;
    return load(x, w) == load(y, w) && load(x + n - 8, w) == load(y + n - 8, w);
  }
  return std::memcmp(x, y, n) == 0;
}

// The index of a method among the default methods, found by its length and
// then by compares with constant text.
constexpr bool isDefaultMethodAt(std::size_t index, std::string_view method) {
  return defaultAllowedMethods[index] == method;
}
static_assert(isDefaultMethodAt(0, "GET") && isDefaultMethodAt(1, "HEAD") && isDefaultMethodAt(2, "POST") &&
              isDefaultMethodAt(3, "PUT") && isDefaultMethodAt(4, "DELETE") && isDefaultMethodAt(5, "CONNECT") &&
              isDefaultMethodAt(6, "OPTIONS") && isDefaultMethodAt(7, "TRACE") && isDefaultMethodAt(8, "PATCH"));

int indexAmongDefaultMethods(std::string_view method) noexcept {
  switch (method.size()) {
    case 3:
      if (method == "GET") return 0;
      if (method == "PUT") return 3;
      break;
    case 4:
      if (method == "HEAD") return 1;
      if (method == "POST") return 2;
      break;
    case 5:
      if (method == "TRACE") return 7;
      if (method == "PATCH") return 8;
      break;
    case 6:
      if (method == "DELETE") return 4;
      break;
    case 7:
      if (method == "CONNECT") return 5;
      if (method == "OPTIONS") return 6;
      break;
    default:
      break;
  }
  return RequestContext::noMethodIndex;
}

inline Error runFirstHandler(const RouteEntry& route, RequestContext& ctx) {
  return route.plainHandler != nullptr ? route.plainHandler(ctx) : route.handlers.front()(ctx);
}

// Removes every "/" at the end of a key of at least two bytes.
void trimTrailingSlashes(std::string& key) noexcept {
  if (key.size() < 2) return;
  std::size_t end = key.size();
  while (end > 0 && key[end - 1] == '/') --end;
  key.resize(end);
}

// Bytes that make a target something other than its own raw path and match
// path: control bytes and ":" need the full resolution of a target, "?" and
// "#" end the path.
constexpr chars::ByteTable specialTargetBytes = chars::makeClass([](int c) {
  return chars::isControl[static_cast<std::size_t>(c)] != 0 || c == ':' || c == '?' || c == '#';
});

// True when a target equal to `key` resolves to itself and derives itself
// as its match path (with a Host value that resolves): a key that begins
// with "/" and holds no special target byte; decoding would change "%" and
// "+", folding upper-case letters, trimming a trailing "/".
bool isExactTargetKey(std::string_view key, const RoutingSettings& settings) noexcept {
  if (key.empty() || key.front() != '/' || chars::classesOf(specialTargetBytes, key) != 0) return false;
  if (settings.decodePathEscapes && key.find_first_of("%+") != std::string_view::npos) return false;
  if (!settings.caseSensitiveRouting && chars::classesOf(chars::isUpperCaseLetter, key) != 0) return false;
  return settings.strictTrailingSlash || key.size() < 2 || key.back() != '/';
}

// Builds a match path that differs from the raw path in `out`.
std::string_view buildMatchPath(std::string_view rawPath, const RoutingSettings& settings, std::string& out) {
  if (settings.decodePathEscapes) {
    out.clear();
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
      const char c = rawPath[i];
      if (c == '%' && i + 2 < rawPath.size()) {
        const unsigned char high = chars::hexValue[static_cast<unsigned char>(rawPath[i + 1])];
        const unsigned char low = chars::hexValue[static_cast<unsigned char>(rawPath[i + 2])];
        if (high != chars::notHex && low != chars::notHex) {
          out.push_back(static_cast<char>(high * 16 + low));
          i += 2;
          continue;
        }
      }
      out.push_back(c == '+' ? ' ' : c);
    }
  } else {
    out.assign(rawPath);
  }
  if (!settings.caseSensitiveRouting) {
    for (char& c : out) c = chars::lowerAscii(c);
  }
  if (!settings.strictTrailingSlash && out.size() > 1 && out.back() == '/') trimTrailingSlashes(out);
  return out;
}

// Returns the key a request path is matched by: percent-escapes and "+"
// decoded when `decodePathEscapes` is on, ASCII letters folded to lower case
// unless `caseSensitiveRouting`, and trailing "/" removed from a path longer
// than one byte unless `strictTrailingSlash` ("/" stays, "//" becomes
// empty). When that changes nothing the key is `rawPath` itself; otherwise
// it is built in `out` (whose capacity is reused) and views it.
inline std::string_view matchPathOf(std::string_view rawPath, const RoutingSettings& settings, std::string& out) {
  // Most paths have no escape to decode, no upper-case letter to fold and
  // no trailing "/" to remove: they are their own match path.
  if (!settings.decodePathEscapes && (settings.strictTrailingSlash || rawPath.size() < 2 || rawPath.back() != '/') &&
      (settings.caseSensitiveRouting || chars::classesOf(chars::isUpperCaseLetter, rawPath) == 0)) {
    return rawPath;
  }
  return buildMatchPath(rawPath, settings, out);
}

}  // namespace

std::string describeUnmatchedRequest(std::string_view method, std::string_view rawPath) {
  constexpr std::string_view prefix = "Cannot ";
  std::size_t size = prefix.size() + method.size() + 1;
  for (char c : rawPath) {
    const std::string_view escape = htmlEscapes[static_cast<unsigned char>(c)];
    size += escape.empty() ? 1 : escape.size();
  }
  std::string text;
  text.reserve(size);
  text.append(prefix).append(method).push_back(' ');
  for (char c : rawPath) {
    const std::string_view escape = htmlEscapes[static_cast<unsigned char>(c)];
    if (escape.empty()) {
      text.push_back(c);
    } else {
      text.append(escape);
    }
  }
  return text;
}

RouteTable::RouteTable(RoutingSettings settings) : settings_(std::move(settings)) {
  if (settings_.allowedMethods.empty()) {
    settings_.allowedMethods.assign(defaultAllowedMethods.begin(), defaultAllowedMethods.end());
  }
  // The one place where the default error responder is chosen.
  if (settings_.errorResponder == nullptr) settings_.errorResponder = DefaultErrorResponder;
  routes_.resize(settings_.allowedMethods.size());
  hasDefaultMethods_ = std::equal(settings_.allowedMethods.begin(), settings_.allowedMethods.end(),
                                  defaultAllowedMethods.begin(), defaultAllowedMethods.end());
}

inline int RouteTable::indexOfMethod(std::string_view method) const noexcept {
  if (hasDefaultMethods_) {
    // The most frequent method is tried before the search.
    if (method == "GET") return 0;
    return indexAmongDefaultMethods(method);
  }
  const std::vector<std::string>& methods = settings_.allowedMethods;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (methods[i] == method) return static_cast<int>(i);
  }
  return RequestContext::noMethodIndex;
}

int RouteTable::methodIndexOf(std::string_view method) const noexcept { return indexOfMethod(method); }

void RouteTable::registerRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  std::string upper(method);
  for (char& c : upper) c = chars::upperAscii(c);
  const int index = methodIndexOf(upper);
  if (index == RequestContext::noMethodIndex) failRegistration("add: invalid http method %s\n", upper);
  bool missingHandler = handlers.empty();
  // An empty callable would fail only when a request reaches it; refuse it
  // now, like a missing one.
  for (const Handler& h : handlers) missingHandler = missingHandler || !h;
  if (missingHandler) failRegistration("missing handler in route: %s\n", path);
  // Lookups run without locks once the table is frozen; a later change
  // would race with them.
  if (finalized_) failRegistration("add: routes cannot change once listening has begun: %s\n", path);

  std::string registeredPath;
  if (path.empty() || path.front() != '/') registeredPath.push_back('/');
  registeredPath.append(path);

  std::string matchKey = registeredPath;
  if (!settings_.caseSensitiveRouting) {
    for (char& c : matchKey) c = chars::lowerAscii(c);
  }
  if (!settings_.strictTrailingSlash) trimTrailingSlashes(matchKey);
  std::erase(matchKey, '\\');

  handlerCount_.fetch_add(static_cast<std::uint32_t>(handlers.size()), std::memory_order_relaxed);

  std::vector<RouteEntry>& list = routes_[static_cast<std::size_t>(index)];
  if (!list.empty() && list.back().registeredPath == registeredPath) {
    std::vector<Handler>& joined = list.back().handlers;
    joined.insert(joined.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
    return;
  }
  RouteEntry& entry = list.emplace_back();
  entry.method = std::move(upper);
  entry.registeredPath = std::move(registeredPath);
  entry.matchKey = std::move(matchKey);
  entry.handlers = std::move(handlers);
  entry.position = positions_.fetch_add(1, std::memory_order_relaxed) + 1;
  entry.exactTarget = isExactTargetKey(entry.matchKey, settings_);
  using PlainHandler = Error (*)(RequestContext&);
  if (const PlainHandler* plain = entry.handlers.front().target<PlainHandler>()) entry.plainHandler = *plain;
}

void RouteTable::registerGet(std::string_view path, const std::vector<Handler>& handlers) {
  registerRoute("HEAD", path, handlers);
  registerRoute("GET", path, handlers);
}

inline const RouteEntry* RouteTable::routeMatching(int methodIndex, std::string_view matchPath) const noexcept {
  for (const RouteEntry& route : routes_[static_cast<std::size_t>(methodIndex)]) {
    if (sameBytes(route.matchKey, matchPath)) return &route;
  }
  return nullptr;
}

const RouteEntry* RouteTable::findRoute(int methodIndex, std::string_view matchPath) const noexcept {
  return routeMatching(methodIndex, matchPath);
}

// Forced inline: dispatch of every request runs it, and a call would cost
// more than its own work.
[[gnu::always_inline]] inline void RouteTable::fillMembers(RequestContext& ctx) const {
  ctx.application = this;
  ctx.method = ctx.request->method;
  ctx.methodIndex = indexOfMethod(ctx.method);
  ctx.rawPath = resolveRequestPath(ctx.request->target, ctx.request->host);
  ctx.matchPath = matchPathOf(ctx.rawPath, settings_, ctx.matchPathStorage);
  ctx.route = nullptr;
}

void RouteTable::answerReadFailure(RequestContext& ctx, const RequestReadError& failure) const {
  fillMembers(ctx);
  onServerError(*ctx.response, failure, settings_.errorResponder);
}

// The usual request names a route exactly. Its target then resolves to
// itself unless the Host value fails the host rules, and the Host value
// depends on nothing but its own bytes, so one seen to resolve before need
// not be checked again. The route found is the first whose match key equals
// the target, as the general lookup would find it.
[[gnu::always_inline]] inline bool RouteTable::takeExactRoute(RequestContext& ctx) const {
  const IncomingRequest& request = *ctx.request;
  const std::string_view target = request.target;
  if (ctx.knownHostSize == 0 || !sameBytes(request.host, {ctx.knownHost.data(), ctx.knownHostSize})) return false;
  const int methodIndex = indexOfMethod(request.method);
  if (methodIndex == RequestContext::noMethodIndex) return false;
  for (const RouteEntry& route : routes_[static_cast<std::size_t>(methodIndex)]) {
    if (!sameBytes(route.matchKey, target)) continue;
    if (!route.exactTarget) return false;
    ctx.application = this;
    ctx.method = request.method;
    ctx.methodIndex = methodIndex;
    ctx.rawPath = target;
    ctx.matchPath = target;
    ctx.route = &route;
    if (const Error e = runFirstHandler(route, ctx)) settings_.errorResponder(*ctx.response, e);
    return true;
  }
  return false;
}

bool RouteTable::dispatchExactRoute(RequestContext& ctx) const { return takeExactRoute(ctx); }

void RouteTable::dispatchRequest(RequestContext& ctx) const {
  if (!takeExactRoute(ctx)) dispatchResolving(ctx);
}

// Kept out of line, so that the exact route saves no registers for it.
[[gnu::noinline]] void RouteTable::dispatchResolving(RequestContext& ctx) const {
  fillMembers(ctx);
  // A target that resolved to itself as a whole passed the host rules
  // through the Host value alone (an absolute form would have given a part
  // of it): remember that value for the exact-route dispatch.
  const std::string_view host = ctx.request->host;
  if (ctx.rawPath.data() == ctx.request->target.data() && ctx.rawPath.size() == ctx.request->target.size() &&
      !ctx.rawPath.empty() && !host.empty() && host.size() <= RequestContext::knownHostCapacity) {
    std::memcpy(ctx.knownHost.data(), host.data(), host.size());
    ctx.knownHostSize = host.size();
  }
  if (ctx.methodIndex == RequestContext::noMethodIndex) {
    // Answered here and not by the error responder: no content type is set.
    ctx.setStatus(400);
    ctx.sendText("Invalid http method");
    return;
  }
  if (const RouteEntry* route = routeMatching(ctx.methodIndex, ctx.matchPath)) {
    ctx.route = route;
    if (const Error e = runFirstHandler(*route, ctx)) settings_.errorResponder(*ctx.response, e);
    return;
  }
  answerUnmatched(ctx);
}

void RouteTable::answerUnmatched(RequestContext& ctx) const {
  bool knownElsewhere = false;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const int index = static_cast<int>(i);
    if (index == ctx.methodIndex || findRoute(index, ctx.matchPath) == nullptr) continue;
    ctx.appendHeader("Allow", settings_.allowedMethods[i]);
    knownElsewhere = true;
  }
  if (knownElsewhere) {
    settings_.errorResponder(*ctx.response, StatusError::methodNotAllowed());
    return;
  }
  settings_.errorResponder(*ctx.response, StatusError::make(404, describeUnmatchedRequest(ctx.method, ctx.rawPath)));
}

}  // namespace web
