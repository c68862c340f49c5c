// The real binary on port 3000.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstdio>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/ChildProcess.hpp"
#include "support/TestClient.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TestClient;

constexpr unsigned short servicePort = 3000;

// A socket bound to 0.0.0.0:3000 and listening, to take the port.
class PortTaker {
 public:
  // Binds the service's port on all addresses so the service's own bind fails. SO_REUSEADDR lets
  // the bind succeed even while earlier test connections on that port are still closing.
  PortTaker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(servicePort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    taken_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PortTaker() { ::close(fd_); }
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

TEST(HelloBackendProcess, ServesTheGreetingOnAKeptAliveConnection) {
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  // The service's error output is shown if the port never opens.
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s)) << service.err();
  TestClient client(servicePort);
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
  service.collect();
  EXPECT_EQ(service.err(), "");
  // −1 after 100 ms means the service is still running.
  EXPECT_EQ(service.waitForExit(100ms), -1) << "the service must keep running";
}

TEST(HelloBackendProcess, ReportsATakenPortOnOneLineAndExitsWithStatus1) {
  PortTaker taker;
  ASSERT_TRUE(taker.taken());
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  EXPECT_EQ(service.waitForExit(5s), 1);
  EXPECT_EQ(service.out(), "");
  // Only the date-time prefix varies; the rest of the line must match exactly.
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to listen: listen tcp4 :3000: bind: Address already in use\n)");
  EXPECT_TRUE(std::regex_match(service.err(), line)) << service.err();
}

// A console that has gone away costs the service nothing: the banner's write
// fails unseen and serving starts; the fatal line's write fails unseen and
// the status is still 1.
TEST(HelloBackendProcess, ServesWithItsStandardOutputGone) {
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"}, ChildProcess::GoneReader::output);
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s)) << service.err();
  TestClient client(servicePort);
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
  EXPECT_EQ(service.waitForExit(100ms), -1) << "the service must keep running";
}

TEST(HelloBackendProcess, ExitsWithStatus1WhenThePortIsTakenAndStandardErrorIsGone) {
  PortTaker taker;
  ASSERT_TRUE(taker.taken());
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"}, ChildProcess::GoneReader::error);
  EXPECT_EQ(service.waitForExit(5s), 1) << "-1 means it was ended by a signal or still runs";
}

// The body limit the service runs with: a body of exactly 4194304 bytes is
// read whole and answered (405 for POST /api), one byte more is refused.
TEST(HelloBackendProcess, ReadsABodyOfExactlyTheLimit) {
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s)) << service.err();
  constexpr std::size_t limit = 4194304;
  const auto declared = [](std::size_t n) {
    return "POST /api HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  // 4194304 is exactly 64 chunks of 65536 bytes. One byte more adds a final chunk of size "1".
  // Chunk sizes are written in hex.
  const auto chunked = [](std::size_t n) {
    // Chunks of 64 KiB and what is left, so the total is exactly n.
    std::string s = "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t left = n; left > 0;) {
      const std::size_t size = std::min<std::size_t>(left, 65536);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      s.append(line).append(size, 'c').append("\r\n");
      left -= size;
    }
    return s + "0\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string request;
    std::string_view statusLine;
  } cases[] = {
      {"declared, exactly the limit", declared(limit), "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"chunked, exactly the limit", chunked(limit), "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"declared, one byte over", declared(limit + 1), "HTTP/1.1 413 Request Entity Too Large\r\n"},
      {"chunked, one byte over", chunked(limit + 1), "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& k : cases) {
    TestClient client(servicePort);
    // The request is sent on its own thread because a 4 MiB send can block while the service
    // answers, possibly before reading all of it with a 413. The shutdown below makes a blocked
    // send return so the join completes.
    std::thread writer([&] { ::send(client.fd(), k.request.data(), k.request.size(), MSG_NOSIGNAL); });
    EXPECT_TRUE(client.readAnswers(1, false, 10s).starts_with(k.statusLine)) << k.name;
    ::shutdown(client.fd(), SHUT_RDWR);
    writer.join();
  }
}

TEST(HelloBackendProcess, ListensOnIPv4Only) {
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s));
  // The IPv6 loopback connect must be refused, since the service listens on tcp4 only.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(servicePort);
  sa.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

}  // namespace
