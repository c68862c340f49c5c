/*
 * Builds the Application in member order: settings with defaults filled in, then the route table,
 * then the hooks over that table, then the connection server over those hooks. The two helpers
 * below copy just the fields each part reads. listen opens the socket before finalizing routes and
 * printing the banner. serve hands the open listener to the server. Destruction stops accepting
 * before stopping the server's loops.
 */
#include "service/Application.hpp"

#include <cstdlib>

#include "web/banner/StartupBanner.hpp"

namespace service {
namespace {

// This runs on settings_ after withDefaults, so the counts cast to size_t here are already
// positive.
web::ConnectionSettings connectionSettings(const ServerSettings& s) {
  web::ConnectionSettings c;
  c.maxConcurrentConnections = static_cast<std::size_t>(s.maxConcurrentConnections);
  c.readBufferBytes = static_cast<std::size_t>(s.readBufferBytes);
  c.writeBufferBytes = static_cast<std::size_t>(s.writeBufferBytes);
  c.keepAlive = s.keepAlive;
  c.framing.serverName = s.serverName;
  c.framing.sendDateHeader = s.sendDateHeader;
  c.framing.sendDefaultContentType = s.sendDefaultContentType;
  c.reader.requestBodyLimit = s.requestBodyLimit;
  c.reader.preParseMultipartForms = s.preParseMultipartForms;
  return c;
}

web::RoutingSettings routingSettings(const ServerSettings& s) {
  web::RoutingSettings r;
  r.caseSensitiveRouting = s.caseSensitiveRouting;
  r.strictTrailingSlash = s.strictTrailingSlash;
  r.decodePathEscapes = s.decodePathEscapes;
  r.allowedMethods = s.allowedMethods;
  r.errorResponder = s.errorResponder;
  return r;
}

}  // namespace

// The initializers read the member settings_, not the parameter, so routes and server see the
// defaulted values; this depends on settings_ being declared before them.
Application::Application(ServerSettings settings)
    : settings_(settings.withDefaults()),
      routes_(routingSettings(settings_)),
      hooks_(routes_),
      server_(connectionSettings(settings_), hooks_) {}

// Closing the listener first lets a serve() still running return before the loops stop.
Application::~Application() {
  shutdown();
  server_.stop();
}

web::Error Application::listen(std::string_view address) {
  // On failure the routes stay unfinalized and no banner is printed.
  if (web::Error e = web::Listener::open(address, listener_)) return web::Error::wrap("failed to listen: %w", e);
  routes_.finalize();
  if (settings_.printBanner) {
    const web::BannerFacts facts{routes_.handlerCount(), settings_.prefork, settings_.listenNetwork == "tcp6"};
    web::printStartupBanner(listener_.localAddress(), false, facts);
  }
  return {};
}

web::Error Application::serve() { return server_.serveListener(listener_); }

web::Error Application::listenOn(std::string_view address) {
  if (web::Error e = listen(address)) return e;
  return serve();
}

void Application::shutdown() noexcept { listener_.shutdown(); }

std::unique_ptr<Application> createApplication(ServerSettings settings) {
  return std::make_unique<Application>(std::move(settings));
}

}  // namespace service
