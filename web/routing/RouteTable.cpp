#include "web/routing/RouteTable.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "web/errors/StatusError.hpp"
#include "web/request/RequestTarget.hpp"
#include "web/routing/AsciiCase.hpp"

namespace web {
namespace {

// Value of a hexadecimal digit, or -1.
constexpr auto hexDigitValues = [] {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return table;
}();

int hexValue(char c) noexcept { return hexDigitValues[static_cast<unsigned char>(c)]; }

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

// Removes every "/" at the end of a key of at least two bytes.
void trimTrailingSlashes(std::string& key) noexcept {
  if (key.size() < 2) return;
  std::size_t end = key.size();
  while (end > 0 && key[end - 1] == '/') --end;
  key.resize(end);
}

}  // namespace

void deriveMatchPath(std::string_view rawPath, const RoutingSettings& settings, std::string& out) {
  if (settings.decodePathEscapes) {
    out.clear();
    for (std::size_t i = 0; i < rawPath.size(); ++i) {
      const char c = rawPath[i];
      if (c == '%' && i + 2 < rawPath.size() && hexValue(rawPath[i + 1]) >= 0 && hexValue(rawPath[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexValue(rawPath[i + 1]) * 16 + hexValue(rawPath[i + 2])));
        i += 2;
      } else {
        out.push_back(c == '+' ? ' ' : c);
      }
    }
  } else {
    out.assign(rawPath);
  }
  if (!settings.caseSensitiveRouting) {
    for (char& c : out) c = lowerAscii(c);
  }
  if (!settings.strictTrailingSlash && out.size() > 1 && out.back() == '/') trimTrailingSlashes(out);
}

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
  if (settings_.errorResponder == nullptr) settings_.errorResponder = DefaultErrorResponder;
  routes_.resize(settings_.allowedMethods.size());
}

int RouteTable::methodIndexOf(std::string_view method) const noexcept {
  const std::vector<std::string>& methods = settings_.allowedMethods;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    if (methods[i] == method) return static_cast<int>(i);
  }
  return RequestContext::noMethodIndex;
}

void RouteTable::registerRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  std::string upper(method);
  for (char& c : upper) c = upperAscii(c);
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
    for (char& c : matchKey) c = lowerAscii(c);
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
}

void RouteTable::registerGet(std::string_view path, const std::vector<Handler>& handlers) {
  registerRoute("HEAD", path, handlers);
  registerRoute("GET", path, handlers);
}

const RouteEntry* RouteTable::findRoute(int methodIndex, std::string_view matchPath) const noexcept {
  for (const RouteEntry& route : routes_[static_cast<std::size_t>(methodIndex)]) {
    if (route.matchKey == matchPath) return &route;
  }
  return nullptr;
}

void RouteTable::fillRoutingMembers(RequestContext& ctx) const {
  ctx.application = this;
  ctx.method = ctx.request->method;
  ctx.methodIndex = methodIndexOf(ctx.method);
  ctx.rawPath = resolveRequestTarget(ctx.request->target, ctx.request->host).path;
  deriveMatchPath(ctx.rawPath, settings_, ctx.matchPath);
  ctx.route = nullptr;
}

void RouteTable::dispatchRequest(RequestContext& ctx) const {
  fillRoutingMembers(ctx);
  if (ctx.methodIndex == RequestContext::noMethodIndex) {
    // Answered here and not by the error responder: no content type is set.
    ctx.setStatus(400);
    ctx.sendText("Invalid http method");
    return;
  }
  if (const RouteEntry* route = findRoute(ctx.methodIndex, ctx.matchPath)) {
    ctx.route = route;
    if (const Error e = route->handlers.front()(ctx)) settings_.errorResponder(ctx, e);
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
    settings_.errorResponder(ctx, StatusError::methodNotAllowed());
    return;
  }
  settings_.errorResponder(ctx, StatusError::make(404, describeUnmatchedRequest(ctx.method, ctx.rawPath)));
}

}  // namespace web
