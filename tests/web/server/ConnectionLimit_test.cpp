// The limit on connections in service: the connection beyond it gets the
// fixed refusal and nothing else, a freed place is served again, and the
// count of connections in service stays exact under racing opens and closes.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TestClient.hpp"
#include "support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::greetingAnswer;
using testing_support::maskDate;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr std::int64_t limit = 8;

constexpr std::string_view refusal =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Date: <date>\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 81\r\n"
    "\r\n"
    "The connection cannot be served: the limit on concurrent connections is exceeded.";

web::ConnectionSettings limitedSettings() {
  web::ConnectionSettings s;
  s.maxConcurrentConnections = limit;
  return s;
}

// Waits (bounded) until the server reports `n` connections in service.
bool waitForInService(TestServer& server, std::size_t n, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (server.server().connectionsInService() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Opens `limit` connections, each served once so that it surely counts.
std::vector<std::unique_ptr<TestClient>> fillToLimit(TestServer& server) {
  std::vector<std::unique_ptr<TestClient>> held;
  for (std::int64_t i = 0; i < limit; ++i) {
    held.push_back(std::make_unique<TestClient>(server.port()));
    held.back()->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(maskDate(held.back()->readAnswers(1)), greetingAnswer) << "held connection " << i;
  }
  return held;
}

TEST(ConnectionLimit, ConnectionBeyondTheLimitGetsOnlyTheRefusal) {
  TestServer server(limitedSettings());
  auto held = fillToLimit(server);
  ASSERT_TRUE(waitForInService(server, limit));

  TestClient extra(server.port());
  // The client sends nothing: the refusal must come unasked, whole, and be
  // followed by the end of the stream.
  EXPECT_EQ(maskDate(extra.readUntilClose(5s)), refusal);
  EXPECT_EQ(server.server().connectionsInService(), static_cast<std::size_t>(limit));

  // Held connections are untouched by the refusal.
  held.front()->send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(held.front()->readAnswers(1)), greetingAnswer);
}

TEST(ConnectionLimit, RefusedConnectionIsNotRead) {
  TestServer server(limitedSettings());
  auto held = fillToLimit(server);
  ASSERT_TRUE(waitForInService(server, limit));

  // A request sent by the refused client gets no answer of its own: what
  // comes back, if anything reaches the client before the close, is a prefix
  // of the refusal (the close of an unread socket may cut it with a reset).
  TestClient extra(server.port());
  extra.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = maskDate(extra.readUntilClose(5s));
  EXPECT_TRUE(std::string_view(refusal).starts_with(got)) << got;
  EXPECT_EQ(got.find("Hello, Backend"), std::string::npos);
}

TEST(ConnectionLimit, FreedPlaceIsServedAgain) {
  TestServer server(limitedSettings());
  auto held = fillToLimit(server);
  ASSERT_TRUE(waitForInService(server, limit));

  held.pop_back();
  ASSERT_TRUE(waitForInService(server, limit - 1));

  TestClient next(server.port());
  next.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(next.readAnswers(1)), greetingAnswer);
  EXPECT_EQ(server.server().connectionsInService(), static_cast<std::size_t>(limit));
}

// Closes `fd` with a reset instead of an orderly end of stream.
void closeWithReset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST(ConnectionLimit, RacingOpensAndClosesLeaveTheCountExact) {
  TestServer server(limitedSettings());
  constexpr int threads = 4;
  constexpr int cyclesPerThread = 250;
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      for (int i = 0; i < cyclesPerThread; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(server.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          connected.fetch_add(1, std::memory_order_relaxed);
          // Each cycle ends differently: silent close, half a head, a whole
          // request not read, or a reset.
          switch (random() % 4) {
            case 0: break;
            case 1: (void)::send(fd, "GET /api HT", 11, MSG_NOSIGNAL); break;
            case 2: (void)::send(fd, "GET /api HTTP/1.1\r\n\r\n", 21, MSG_NOSIGNAL); break;
            case 3:
              (void)::send(fd, "POST /api HTTP/1.1\r\nContent-Length: 9\r\n\r\nab", 43, MSG_NOSIGNAL);
              closeWithReset(fd);
              continue;
          }
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(connected.load(), threads * cyclesPerThread);

  // Connections are accepted in order, so once a later one has been served
  // every cycle above has been accepted (served or refused).
  bool served = false;
  for (int attempt = 0; attempt < 1000 && !served; ++attempt) {
    TestClient sentinel(server.port());
    sentinel.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = maskDate(sentinel.readAnswers(1, false, 5s));
    served = got == greetingAnswer;
    ASSERT_TRUE(served || got.starts_with("HTTP/1.1 503 ")) << got;
    if (!served) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(served) << "no place freed after the cycles";
  EXPECT_TRUE(waitForInService(server, 0)) << server.server().connectionsInService() << " still in service";

  // The whole limit is available again.
  auto held = fillToLimit(server);
  EXPECT_TRUE(waitForInService(server, limit));
}

}  // namespace
