/*
 * Turns a "host:port" string into an IPv4 address, then opens a listening TCP socket on it. It
 * sets the socket options that accepted sockets will inherit, binds, and listens with the largest
 * backlog. The bound port is read back from the system, so port 0 yields the port actually chosen.
 * The listener owns its descriptor: a move hands it over, and assignment or destruction closes the
 * old one.
 */
#include "web/server/Listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace web {
namespace {

// Only ETIMEDOUT sets the second argument of Error::network to true.
Error socketError(std::string_view address, std::string_view step, int code) {
  std::string text = "listen tcp4 ";
  text.append(address).append(": ").append(step).append(": ").append(std::strerror(code));
  return Error::network(std::move(text), code == ETIMEDOUT);
}

// Parses "host:port" with an empty host or a dotted IPv4 host.
bool parseAddress(std::string_view address, sockaddr_in& sa) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(address.substr(0, colon));
  const std::string_view port = address.substr(colon + 1);
  unsigned value = 0;
  // At most five digits keeps value below 100000, so it cannot overflow before the 65535 check;
  // "70000" is rejected there.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(value));
  // An empty host, as in ":0", binds every interface.
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // inet_pton accepts only dotted numeric hosts, so a name such as "localhost" fails here.
  return inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1;
}

}  // namespace

// The self-check stops a self-move from closing its own descriptor.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Error Listener::open(std::string_view address, Listener& out) {
  sockaddr_in sa{};
  // A malformed address is reported as an EINVAL failure of the "socket" step.
  if (!parseAddress(address, sa)) return socketError(address, "socket", EINVAL);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socketError(address, "socket", errno);
  const int on = 1;
  const int keepAliveSeconds = 15;
  // Options of accepted sockets are copied from the listener, which spares
  // four system calls per connection.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved first because close may overwrite it.
    const int code = errno;
    ::close(fd);
    return socketError(address, "bind", code);
  }
  // The system caps the backlog at its own maximum.
  if (::listen(fd, INT_MAX) != 0) {
    const int code = errno;
    ::close(fd);
    return socketError(address, "listen", code);
  }
  // Reading back the bound address gives the real port when port 0 was requested.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Listener l;
  l.fd_ = fd;
  l.port_ = ntohs(sa.sin_port);
  out = std::move(l);
  return {};
}

std::string Listener::localAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
}

void Listener::shutdown() noexcept {
  // Shuts the socket down without closing it: the descriptor stays owned, and the destructor
  // closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace web
