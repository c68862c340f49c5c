// Churn: 100,000 connections opened and closed without a byte, then 20,000
// connections reset at a random point of a request. The service must not
// crash, must give back every descriptor, and must still serve. (The runner
// checks that it printed nothing.)
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

namespace {

// Runs `cycles` cycles of `cycle` spread over `threads` threads; returns the
// number of cycles whose connect failed.
template <class Cycle>
long runCycles(long cycles, int threads, Cycle cycle) {
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t + 7));
      char source[32];
      for (long i = t; i < cycles; i += threads) {
        std::snprintf(source, sizeof source, "127.0.0.%ld", 1 + i % 8);
        if (!cycle(source, random)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  return failures.load();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const long quiet = options.number("quiet", 100'000);
  const long resets = options.number("resets", 20'000);
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();

  const int baseline = service.openDescriptors();
  const long rssBefore = service.rssKiB();

  auto t0 = Clock::now();
  const long quietFailures = runCycles(quiet, 4, [&](const char* source, std::minstd_rand&) {
    const int fd = connectTo(port, source);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  const double quietSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%ld connect/close cycles without bytes in %.1f s (%.0f per second), connect failures %ld\n", quiet,
              quietSeconds, static_cast<double>(quiet) / quietSeconds, quietFailures);

  std::string request = "POST /api HTTP/1.1\r\nHost: s\r\nContent-Length: 64\r\n\r\n";
  request.append(64, 'b');
  t0 = Clock::now();
  const long resetFailures = runCycles(resets, 4, [&](const char* source, std::minstd_rand& random) {
    const int fd = connectTo(port, source);
    if (fd < 0) return false;
    const std::size_t cut = random() % (request.size() + 1);
    if (cut > 0) sendAll(fd, std::string_view(request).substr(0, cut));
    // Let some of the bytes reach the service before the reset, some not.
    if (random() % 2) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    closeWithReset(fd);
    return true;
  });
  const double resetSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%ld resets at random points of a request in %.1f s, connect failures %ld\n", resets, resetSeconds,
              resetFailures);

  // Closes may still be in flight in the service's loops.
  int now = service.openDescriptors();
  const auto deadline = Clock::now() + 20s;
  while (now != baseline && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = service.openDescriptors();
  }
  std::printf("service descriptors: %d before, %d after; RSS %ld KiB -> %ld KiB\n", baseline, now, rssBefore,
              service.rssKiB());

  const int fd = connectTo(port);
  std::string got;
  const ExpectedAnswer answer = greeting();
  const bool serves = fd >= 0 && sendAll(fd, "GET /api HTTP/1.1\r\nHost: s\r\n\r\n") &&
                      readExactly(fd, answer.size(), got, 2000ms) && answer.matches(got);
  if (fd >= 0) ::close(fd);
  std::printf("a new connection afterwards is %s\n", serves ? "served" : "NOT served");

  const bool pass = service.alive() && serves && now == baseline && quietFailures == 0 && resetFailures == 0;
  return verdict("churn", pass, "see the figures above");
}
