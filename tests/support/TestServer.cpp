/*
 * Builds the route table, routing hooks and connection server in declaration order, with hooks_
 * built on routes_ and server_ on hooks_. It opens a listener on an ephemeral loopback port and
 * serves it on the acceptor_ thread. The destructor shuts the listener, joins the thread, then
 * stops the server.
 */
#include "support/TestServer.hpp"

#include <gtest/gtest.h>

namespace testing_support {

web::Error greet(web::RequestContext& ctx) {
  ctx.sendText(greeting);
  return {};
}

void registerGreeting(web::RouteTable& table) { table.registerGet("/api", {greet}); }

TestServer::TestServer(web::ConnectionSettings settings, web::RoutingSettings routing)
    : routes_(std::move(routing)), hooks_(routes_), server_(std::move(settings), hooks_) {
  registerGreeting(routes_);
  // If the listener fails to open, finalize() and the thread are skipped, and acceptor_ stays
  // unjoinable.
  if (web::Error e = web::Listener::open("127.0.0.1:0", listener_)) {
    ADD_FAILURE() << e.text();
    return;
  }
  routes_.finalize();
  // The lambda captures this, so the thread must be joined before the members go, as the
  // destructor does.
  acceptor_ = std::thread([this] {
    if (web::Error e = server_.serveListener(listener_)) ADD_FAILURE() << e.text();
  });
}

TestServer::~TestServer() {
  listener_.shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  server_.stop();
}

}  // namespace testing_support
