#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/errors/ErrorResponder.hpp"

namespace service {

// The settings the service runs with. Fields left absent (empty, or zero
// where zero cannot be meant) are filled with their defaults by
// withDefaults(), from the settings of the rooms that apply them.
struct ServerSettings {
  std::string listenNetwork;  // absent: "tcp4"
  std::int64_t requestBodyLimit = 0;  // absent: web::ReaderSettings
  std::int64_t maxConcurrentConnections = 0;  // absent: web::ConnectionSettings, as the buffer sizes
  std::int64_t readBufferBytes = 0;
  std::int64_t writeBufferBytes = 0;
  std::chrono::nanoseconds readTimeout{0};  // zero: no limit
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};  // zero: falls back to readTimeout
  bool keepAlive = true;
  std::string serverName;  // empty: no "Server" header
  bool sendDateHeader = true;
  bool sendDefaultContentType = true;
  bool normalizeHeaderNames = true;
  bool streamRequestBody = false;
  bool preParseMultipartForms = true;
  bool caseSensitiveRouting = false;
  bool strictTrailingSlash = false;
  bool decodePathEscapes = false;
  std::vector<std::string> allowedMethods;  // absent: web::defaultAllowedMethods
  // Absent (nullptr) stays absent here: the route table puts its default,
  // DefaultErrorResponder, in its place.
  web::ErrorResponder errorResponder = nullptr;
  bool sendETagHeader = false;
  bool printBanner = true;
  bool printRoutes = false;
  bool prefork = false;

  // Returns a copy with every absent field set to its default.
  ServerSettings withDefaults() const;
};

}  // namespace service
