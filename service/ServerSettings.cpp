/*
 * Fills absent server settings from the default-constructed settings of the connection server and
 * the request reader.
 */
#include "service/ServerSettings.hpp"

#include "web/request/RequestReader.hpp"
#include "web/routing/RouteTable.hpp"
#include "web/server/ConnectionServer.hpp"

namespace service {

ServerSettings ServerSettings::withDefaults() const {
  // The values live with the rooms that apply them; only the network is the
  // service's own.
  const web::ConnectionSettings connection;
  const web::ReaderSettings reader;
  ServerSettings s = *this;
  if (s.listenNetwork.empty()) s.listenNetwork = "tcp4";
  // For the body limit, only zero counts as absent and a negative value is kept. The counts below
  // treat any value at or below zero as absent.
  if (s.requestBodyLimit == 0) s.requestBodyLimit = reader.requestBodyLimit;
  if (s.maxConcurrentConnections <= 0) {
    s.maxConcurrentConnections = static_cast<std::int64_t>(connection.maxConcurrentConnections);
  }
  if (s.readBufferBytes <= 0) s.readBufferBytes = static_cast<std::int64_t>(connection.readBufferBytes);
  if (s.writeBufferBytes <= 0) s.writeBufferBytes = static_cast<std::int64_t>(connection.writeBufferBytes);
  // The default method list is copied into the vector only when none were given.
  if (s.allowedMethods.empty()) s.allowedMethods.assign(web::defaultAllowedMethods.begin(), web::defaultAllowedMethods.end());
  return s;
}

}  // namespace service
