/*
 * Checks the listening socket on its own, with no server around it: picking a port, the options
 * carried by accepted sockets, the text of a failed bind, and ending accept by shutdown. Each test
 * fills a web::Listener through the static open, which returns a web::Error that tests false when
 * opening succeeded, so ASSERT_FALSE means the listener is ready. Accepted sockets are read back
 * with getsockopt.
 */
#include "web/server/Listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fails the test but still returns the descriptor when connect fails, so callers must not assume a
// live connection.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Returns -1 if getsockopt fails, which no checked option equals.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(Listener, PicksAFreePortForPortZeroAndReportsItsAddress) {
  web::Listener l;
  ASSERT_FALSE(web::Listener::open(":0", l));
  EXPECT_GT(l.port(), 0);
  EXPECT_EQ(l.localAddress(), "0.0.0.0:" + std::to_string(l.port()));
}

TEST(Listener, HandsOutSocketsWithNoDelayAndKeepAliveProbing) {
  web::Listener l;
  ASSERT_FALSE(web::Listener::open("127.0.0.1:0", l));
  const int client = connectTo(l.port());
  const int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Idle time and probe interval are both expected at 15 seconds.
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  ::close(fd);
  ::close(client);
}

// The second open binds the port the first one still holds, so bind must fail, and the text names
// the protocol, address, step and system reason.
TEST(Listener, NamesTheFailedStepAndTheSystemReason) {
  web::Listener first;
  ASSERT_FALSE(web::Listener::open("127.0.0.1:0", first));
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  web::Listener second;
  const web::Error e = web::Listener::open(address, second);
  EXPECT_EQ(e.text(), "listen tcp4 " + address + ": bind: Address already in use");
  EXPECT_EQ(e.kind(), web::ErrorKind::network);
}

TEST(Listener, EndsABlockedAcceptOnShutdown) {
  web::Listener l;
  ASSERT_FALSE(web::Listener::open("127.0.0.1:0", l));
  l.shutdown();
  EXPECT_LT(::accept4(l.fd(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
