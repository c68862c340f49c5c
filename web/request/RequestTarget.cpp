#include "web/request/RequestTarget.hpp"

#include "web/request/CharClass.hpp"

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
  return at + 1 < s.size() && chars::hexValue[static_cast<unsigned char>(s[at])] != 0xFF &&
         chars::hexValue[static_cast<unsigned char>(s[at + 1])] != 0xFF;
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

void appendLowerCaseHost(std::string& out, const RequestTarget& target) {
  for (const char c : target.host) out.push_back(static_cast<char>(chars::lowerCase[static_cast<unsigned char>(c)]));
}

}  // namespace web
