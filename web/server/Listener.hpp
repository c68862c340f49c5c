#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/base/Error.hpp"

namespace web {

// A listening IPv4 TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // Opens a socket listening on `address` ("host:port"; an empty host is
  // every interface, port 0 picks a free one) with the largest backlog.
  // Accepted sockets inherit no-delay and 15 s/15 s keep-alive probing.
  // The error text reads "listen tcp4 <address>: <step>: <description>".
  static Error open(std::string_view address, Listener& out);

  int fd() const noexcept { return fd_; }
  std::uint16_t port() const noexcept { return port_; }
  // The local address as the system reports it, such as "0.0.0.0:3000".
  std::string localAddress() const;
  // Stops accepting: a blocked accept returns, and serving ends.
  void shutdown() noexcept;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace web
