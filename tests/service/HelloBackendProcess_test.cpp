// The real binary on port 3000.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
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
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s)) << service.err();
  TestClient client(servicePort);
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
  service.collect();
  EXPECT_EQ(service.err(), "");
  EXPECT_EQ(service.waitForExit(100ms), -1) << "the service must keep running";
}

TEST(HelloBackendProcess, ReportsATakenPortOnOneLineAndExitsWithStatus1) {
  PortTaker taker;
  ASSERT_TRUE(taker.taken());
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  EXPECT_EQ(service.waitForExit(5s), 1);
  EXPECT_EQ(service.out(), "");
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to listen: listen tcp4 :3000: bind: Address already in use\n)");
  EXPECT_TRUE(std::regex_match(service.err(), line)) << service.err();
}

TEST(HelloBackendProcess, ListensOnIPv4Only) {
  ChildProcess service(HELLO_BINARY, {"NO_COLOR=1"});
  ASSERT_TRUE(testing_support::waitForPort(servicePort, 5s));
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
