// Several clients at once against one in-process server: kept-alive,
// pipelined and closing connections spread over the event loops. Each answer
// must be exact and in order; under the thread sanitizer this is also the
// check of what the loops share (the count in service, the date text).
#include <algorithm>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "support/TestClient.hpp"
#include "support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::greetingAnswer;
using testing_support::maskDate;
using testing_support::TestClient;
using testing_support::TestServer;

constexpr int clientThreads = 6;
constexpr int roundsPerThread = 20;
constexpr int keptAliveRequests = 10;
constexpr int pipelineDepth = 16;

const std::string getApi = "GET /api HTTP/1.1\r\nHost: x\r\n\r\n";

const std::string greetingHead =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n";

const std::string closingGreeting =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\nHello, Backend";

const std::string notFound =
    "HTTP/1.1 404 Not Found\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\n\r\nCannot GET /missing";

// Reads exactly `n` bytes unless the peer closes or 5 s pass first.
std::string readBytes(int fd, std::size_t n) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One kept-alive connection, one request at a time.
void runKeptAlive(std::uint16_t port, std::atomic<int>& failures) {
  TestClient c(port);
  for (int i = 0; i < keptAliveRequests; ++i) {
    c.send(getApi);
    if (maskDate(c.readAnswers(1)) != greetingAnswer) ++failures;
  }
}

// A burst of pipelined requests of three kinds in one write; the answers
// must come back whole and in request order.
void runPipelined(std::uint16_t port, std::atomic<int>& failures) {
  TestClient c(port);
  std::string burst;
  std::string expected;
  for (int i = 0; i < pipelineDepth; ++i) {
    switch (i % 3) {
      case 0:
        burst += getApi;
        expected += greetingAnswer;
        break;
      case 1:
        burst += "HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n";
        expected += greetingHead;
        break;
      case 2:
        burst += "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
        expected += notFound;
        break;
    }
  }
  c.send(burst);
  // HEAD answers declare a length they do not carry, so count bytes instead
  // of framing answers (the masked date keeps the length of the real one).
  const std::size_t dateLength = std::string_view("Sun, 06 Nov 1994 08:49:37 GMT").size();
  const std::size_t want = expected.size() + pipelineDepth * (dateLength - std::string_view("<date>").size());
  if (maskDate(readBytes(c.fd(), want)) != expected) ++failures;
}

// A request that asks for the close, then the end of the stream.
void runClosing(std::uint16_t port, std::atomic<int>& failures) {
  TestClient c(port);
  c.send("GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + getApi);
  if (maskDate(c.readUntilClose(5s)) != closingGreeting) ++failures;
}

TEST(ConcurrentLoad, ClientsOnSeveralThreadsGetExactAnswers) {
  TestServer server;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clientThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < roundsPerThread; ++round) {
        switch ((t + round) % 3) {
          case 0: runKeptAlive(server.port(), failures); break;
          case 1: runPipelined(server.port(), failures); break;
          case 2: runClosing(server.port(), failures); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every connection of the load has been closed by one side or the other.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.server().connectionsInService() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(server.server().connectionsInService(), 0u);
}

TEST(ConcurrentLoad, LongPipelineAcrossManyBuffersKeepsOrder) {
  TestServer server;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 400 answers of 128 bytes each overflow the output buffer many times.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      TestClient c(server.port());
      c.send(repeat(getApi, 400));
      const std::string got = c.readAnswers(400, false, 10s);
      if (maskDate(got) != repeat(std::string(greetingAnswer), 400)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
