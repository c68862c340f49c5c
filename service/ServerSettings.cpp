#include "service/ServerSettings.hpp"

namespace service {

ServerSettings ServerSettings::withDefaults() const {
  ServerSettings s = *this;
  if (s.listenNetwork.empty()) s.listenNetwork = "tcp4";
  if (s.requestBodyLimit == 0) s.requestBodyLimit = 4 * 1024 * 1024;
  if (s.maxConcurrentConnections <= 0) s.maxConcurrentConnections = 256 * 1024;
  if (s.readBufferBytes <= 0) s.readBufferBytes = 4096;
  if (s.writeBufferBytes <= 0) s.writeBufferBytes = 4096;
  if (s.allowedMethods.empty()) {
    s.allowedMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  }
  if (s.errorResponder == nullptr) s.errorResponder = web::DefaultErrorResponder;
  return s;
}

}  // namespace service
