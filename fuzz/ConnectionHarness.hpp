#pragma once

// Plays bytes over a whole connection: in through a socket pair, answers
// out, served by the real connection task on an event loop. The first input
// byte picks how the rest is cut into packets; the client then ends its side
// and reads until the server closes. A connection that never closes, or that
// stays counted in service after closing, is a fault. Shared by the fuzzer
// and the test that replays its corpus.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/Greeting.hpp"
#include "web/routing/RouteTable.hpp"
#include "web/routing/RoutingHooks.hpp"
#include "web/server/ConnectionServer.hpp"

namespace fuzzing {

// The routes the service registers, behind the hooks the service uses.
inline const web::RouteTable& fuzzRoutes() {
  static web::RouteTable table;
  static const bool registered = [] {
    table.registerGet("/api", {service::greetingHandler});
    table.finalize();
    return true;
  }();
  (void)registered;
  return table;
}

inline web::ConnectionSettings connectionFuzzSettings() {
  web::ConnectionSettings settings;
  settings.eventLoops = 1;
  // A small body limit lets short inputs reach the too-large paths.
  settings.reader.requestBodyLimit = 512;
  return settings;
}

inline web::ConnectionServer& fuzzServer() {
  static web::RoutingHooks hooks(fuzzRoutes());
  static web::ConnectionServer s(connectionFuzzSettings(), hooks);
  return s;
}

// Plays one input over a fresh connection; returns what went wrong, or "".
inline std::string checkConnection(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::size_t packet = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return "";
  const int client = pair[0];
  fuzzServer().handOver(pair[1]);

  std::size_t sent = 0;
  bool ended = false;
  std::string answers;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (sent == input.size() && !ended) {
      ::shutdown(client, SHUT_WR);
      ended = true;
    }
    pollfd p{client, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) < 0) continue;
    if (p.revents & POLLOUT) {
      const std::size_t n = std::min(packet, input.size() - sent);
      const ssize_t w = ::send(client, input.data() + sent, n, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN) sent = input.size();  // the server closed early
      sched_yield();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t r = ::recv(client, buf, sizeof buf, 0);
      if (r > 0) answers.append(buf, static_cast<std::size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
    }
    if (std::chrono::steady_clock::now() > deadline) return "the server never closed the connection";
  }
  ::close(client);
  if (!answers.empty() && answers.rfind("HTTP/1.1 ", 0) != 0) return "the output does not begin with a status line";
  while (fuzzServer().connectionsInService() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return "a closed connection stayed in service";
    std::this_thread::yield();
  }
  return "";
}

}  // namespace fuzzing
