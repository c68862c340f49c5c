// Serving GET /api on a warm kept-alive connection allocates nothing. Every
// operator new of the process (all threads) is counted while a burst of
// requests is served; the client here uses pre-built request bytes, a fixed
// receive buffer and raw send/recv, so that anything counted is the server's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/TestServer.hpp"
#include "support/allocation/AllocationCounter.hpp"

namespace {

constexpr std::string_view getApi = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr int burstSize = 64;
constexpr std::string_view greeting = "Hello, Backend";

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops answering fails the test instead of hanging it.
  const timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receiveExactly(int fd, char* into, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one answer whose length is not known yet; returns its length, or 0.
std::size_t receiveFirstAnswer(int fd, char* into, std::size_t capacity) {
  std::size_t have = 0;
  while (have < capacity) {
    const ssize_t got = ::recv(fd, into + have, capacity - have, 0);
    if (got <= 0) return 0;
    have += static_cast<std::size_t>(got);
    const std::string_view text(into, have);
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos && have >= end + 4 + greeting.size()) return end + 4 + greeting.size();
  }
  return 0;
}

// `count` answers, each `size` bytes long: every one a 200 with the greeting.
bool areGreetings(const char* bytes, std::size_t size, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string_view a(bytes + static_cast<std::size_t>(i) * size, size);
    if (a.substr(0, 17) != "HTTP/1.1 200 OK\r\n" || a.substr(size - greeting.size()) != greeting) return false;
  }
  return true;
}

TEST(Allocation, keptAliveGetApiAllocatesNothingOnceWarm) {
  testing_support::TestServer server;
  const int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);

  std::string burst;
  for (int i = 0; i < burstSize; ++i) burst.append(getApi);
  static char received[256 * 1024];

  // Warm-up in the same shapes as the measured traffic: single requests and
  // one burst, so every buffer the connection keeps reaches its working size.
  ASSERT_TRUE(sendAll(fd, getApi));
  const std::size_t answerSize = receiveFirstAnswer(fd, received, sizeof received);
  ASSERT_GT(answerSize, 0u);
  // The Date text has a fixed width, so every greeting answer is this long.
  ASSERT_LE(answerSize * burstSize, sizeof received);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sendAll(fd, getApi));
    ASSERT_TRUE(receiveExactly(fd, received, answerSize));
  }
  ASSERT_TRUE(sendAll(fd, burst));
  ASSERT_TRUE(receiveExactly(fd, received, answerSize * burstSize));

  testing_support::keepAllocationStacks();
  const long before = testing_support::allocationCount();
  const bool burstServed = sendAll(fd, burst) && receiveExactly(fd, received, answerSize * burstSize);
  const bool burstRight = burstServed && areGreetings(received, answerSize, burstSize);
  bool singlesServed = true;
  bool singlesRight = true;
  for (int i = 0; i < burstSize && singlesServed; ++i) {
    singlesServed = sendAll(fd, getApi) && receiveExactly(fd, received, answerSize);
    singlesRight = singlesRight && singlesServed && areGreetings(received, answerSize, 1);
  }
  const long counted = testing_support::allocationCount() - before;
  ::close(fd);

  EXPECT_TRUE(burstServed && burstRight) << "the burst of " << burstSize << " was not answered with greetings";
  EXPECT_TRUE(singlesServed && singlesRight) << "the single requests were not answered with greetings";
  EXPECT_EQ(counted, 0) << testing_support::describeKeptStacks();
}

}  // namespace
