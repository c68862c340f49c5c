// Open-files exhaustion: the service runs with a limit of 256 open files and
// gets 300 connections that stay open. It must stay alive, keep serving
// what it holds, not spin while it cannot accept (at most 5 % of a core),
// and serve a new connection within 1.5 s once 100 connections close.
// (The runner checks that the service printed nothing.)
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const int total = static_cast<int>(options.number("connections", 300));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();
  const std::string request = "GET /api HTTP/1.1\r\nHost: s\r\n\r\n";
  const ExpectedAnswer answer = greeting();

  std::vector<int> fds;
  for (int i = 0; i < total; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) {
      std::printf("connection %d failed: %s\n", i, std::strerror(errno));
      break;
    }
    sendAll(fd, request);
    fds.push_back(fd);
  }
  // The connections the service could accept answer at once; the rest wait
  // in the listen queue.
  std::vector<int> served, waiting;
  for (int fd : fds) {
    std::string got;
    const bool ok = readExactly(fd, answer.size(), got, served.empty() ? 3000ms : 100ms);
    if (ok && answer.matches(got)) {
      served.push_back(fd);
    } else {
      waiting.push_back(fd);
    }
  }
  std::printf("connections opened %zu, served %zu, waiting to be accepted %zu\n", fds.size(), served.size(),
              waiting.size());

  const long ticksBefore = service.cpuTicks();
  const auto measureStart = Clock::now();
  std::this_thread::sleep_for(5s);
  const double window = std::chrono::duration<double>(Clock::now() - measureStart).count();
  const double cpuPercent = 100.0 * static_cast<double>(service.cpuTicks() - ticksBefore) /
                            static_cast<double>(ServiceProcess::ticksPerSecond()) / window;
  std::printf("service CPU while exhausted: %.2f %% of a core over %.1f s\n", cpuPercent, window);
  const bool aliveWhileExhausted = service.alive();

  // A held connection is still served normally.
  int heldAnswered = 0;
  const int heldChecked = static_cast<int>(std::min<std::size_t>(10, served.size()));
  for (int i = 0; i < heldChecked; ++i) {
    std::string got;
    if (sendAll(served[i], request) && readExactly(served[i], answer.size(), got, 2000ms) && answer.matches(got)) {
      ++heldAnswered;
    }
  }
  std::printf("held connections answered again: %d of %d\n", heldAnswered, heldChecked);

  const std::size_t toClose = std::min<std::size_t>(100, served.size());
  for (std::size_t i = 0; i < toClose; ++i) ::close(served[served.size() - 1 - i]);
  served.resize(served.size() - toClose);
  const auto closedAt = Clock::now();
  const int fresh = connectTo(port);
  std::string got;
  const bool freshServed = fresh >= 0 && sendAll(fresh, request) &&
                           readExactly(fresh, answer.size(), got, 5000ms) && answer.matches(got);
  const double delay = std::chrono::duration<double>(Clock::now() - closedAt).count();
  std::printf("after closing %zu connections a new one was %s in %.3f s\n", toClose,
              freshServed ? "served" : "NOT served", delay);

  int lateServed = 0;
  for (int fd : waiting) {
    std::string late;
    if (readExactly(fd, answer.size(), late, 2000ms) && answer.matches(late)) ++lateServed;
  }
  std::printf("connections that waited in the queue and were then served: %d of %zu\n", lateServed, waiting.size());

  for (int fd : served) ::close(fd);
  for (int fd : waiting) ::close(fd);
  if (fresh >= 0) ::close(fresh);

  const bool pass = aliveWhileExhausted && service.alive() && !waiting.empty() && cpuPercent <= 5.0 &&
                    freshServed && delay <= 1.5 && heldAnswered == heldChecked &&
                    lateServed == static_cast<int>(waiting.size());
  return verdict("open-files exhaustion", pass, "see the figures above");
}
