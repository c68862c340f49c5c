#include "web/request/RequestTarget.hpp"

#include "web/base/CharClass.hpp"

namespace web {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool allDigits(std::string_view s) noexcept {
  for (const char c : s) {
    if (!chars::isDigit[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool isHexPair(std::string_view s, std::size_t at) noexcept {
  return at + 1 < s.size() && chars::hexValue[static_cast<unsigned char>(s[at])] != chars::notHex &&
         chars::hexValue[static_cast<unsigned char>(s[at + 1])] != chars::notHex;
}

// Checks the bytes of a host (the port included): allowed characters, and
// percent escapes of two hex digits that encode no ASCII byte except "%25"
// for "%" itself. Inside an IPv6 literal, the zone after "%25" may escape
// any byte.
bool hasValidHostBytes(std::string_view host, std::size_t zoneBegin, std::size_t zoneEnd) noexcept {
  for (std::size_t i = 0; i < host.size();) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (!isHexPair(host, i + 1)) return false;
      const bool inZone = i >= zoneBegin && i < zoneEnd;
      const auto value = static_cast<unsigned>(chars::hexValue[static_cast<unsigned char>(host[i + 1])] * 16 +
                                               chars::hexValue[static_cast<unsigned char>(host[i + 2])]);
      if (!inZone && value < 0x80 && value != 0x25) return false;
      i += 3;
      continue;
    }
    if (!chars::isHostByte[c]) return false;
    ++i;
  }
  return true;
}

bool isValidHost(std::string_view host) noexcept {
  std::size_t zoneBegin = npos;
  std::size_t zoneEnd = npos;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == npos) return false;
    const std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port.front() != ':' || !allDigits(port.substr(1)))) return false;
    const auto zone = host.substr(0, close).find("%25");
    if (zone != npos) {
      zoneBegin = zone + 3;
      zoneEnd = close;
    }
  } else if (const auto colon = host.rfind(':'); colon != npos && !allDigits(host.substr(colon + 1))) {
    return false;
  }
  return hasValidHostBytes(host, zoneBegin, zoneEnd);
}

// What a byte of a target means to the common case; 0 for most bytes.
// Control bytes stop resolution, and a colon may begin an absolute form.
enum TargetByte : unsigned char { needsTargetRules = 1, endsPath = 2 };

inline constexpr chars::ByteTable targetBytes = [] {
  chars::ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    if (chars::isControl[c]) t[c] = needsTargetRules;
  }
  t[':'] = needsTargetRules;
  t['?'] = t['#'] = endsPath;
  return t;
}();

// What a byte of a Host value means to the common case, a plain name or
// address with an optional port; 0 for the bytes such a host holds.
// Brackets, user information, escapes and bytes a host may not hold need
// the full rules.
enum HostByte : unsigned char { needsHostRules = 1, hostColon = 2 };

inline constexpr chars::ByteTable hostBytes = [] {
  chars::ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    if (!chars::isHostByte[c]) t[c] = needsHostRules;
  }
  t['['] = t[']'] = t['%'] = t['@'] = needsHostRules;
  t[':'] = hostColon;
  return t;
}();

// The common case, resolved in a pass over target and host: a target
// without control bytes and colons, and a Host value that is a plain name or
// address with an optional numeric port. Returns false for anything else.
inline bool resolveCommonPath(std::string_view target, std::string_view host, std::string_view& path) noexcept {
  if (target.empty() || host.empty()) return false;
  const unsigned targetClasses = chars::classesOf(targetBytes, target);
  if ((targetClasses & needsTargetRules) != 0) return false;

  // Only the bytes after the last colon must be digits; colons before it
  // are bytes of the host.
  std::size_t portColon = host.size();
  while (portColon > 0 && chars::isDigit[static_cast<unsigned char>(host[portColon - 1])]) --portColon;
  const bool hasPort = portColon > 0 && host[portColon - 1] == ':';
  const unsigned hostClasses = chars::classesOf(hostBytes, hasPort ? host.substr(0, portColon - 1) : host);
  if ((hostClasses & needsHostRules) != 0 || ((hostClasses & hostColon) != 0 && !hasPort)) return false;

  path = (targetClasses & endsPath) != 0 ? target.substr(0, target.find_first_of("?#")) : target;
  return true;
}

}  // namespace

RequestTarget resolveRequestTarget(std::string_view target, std::string_view hostField) noexcept {
  RequestTarget t;
  if (target.empty()) target = "/";
  for (const char c : target) {
    if (chars::isControl[static_cast<unsigned char>(c)]) return t;
  }

  t.scheme = "http";
  std::string_view host = hostField;
  if (hostField.empty() || target.find("://") != npos) {
    const auto slashes = target.find("//");
    if (slashes != npos && target.substr(0, slashes).find('/') == npos) {
      std::string_view scheme = target.substr(0, slashes);
      if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
      t.scheme = scheme;
      const std::string_view rest = target.substr(slashes + 2);
      const auto hostEnd = rest.find_first_of("/?");
      host = rest.substr(0, hostEnd);
      target = hostEnd == npos ? std::string_view("/") : rest.substr(hostEnd);
    }
  }

  if (const auto at = host.find('@'); at != npos) host.remove_prefix(at + 1);
  if (!isValidHost(host)) return t;
  t.host = host;

  const auto question = target.find('?');
  const auto hash = target.find('#');
  if (hash != npos && (question == npos || hash < question)) {
    t.path = target.substr(0, hash);
    t.fragment = target.substr(hash + 1);
  } else if (question != npos) {
    t.path = target.substr(0, question);
    const std::string_view rest = target.substr(question + 1);
    const auto fragment = rest.find('#');
    t.query = rest.substr(0, fragment);
    if (fragment != npos) t.fragment = rest.substr(fragment + 1);
  } else {
    t.path = target;
  }
  t.resolved = true;
  return t;
}

std::string_view resolveRequestPath(std::string_view target, std::string_view hostField) noexcept {
  if (std::string_view path; resolveCommonPath(target, hostField, path)) return path;
  return resolveRequestTarget(target, hostField).path;
}

}  // namespace web
