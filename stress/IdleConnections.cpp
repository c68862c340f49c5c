// Idle connections: the real binary holds as many served, idle, kept-alive
// connections as the open-files limit allows (each opened from one of
// several loopback source addresses, bound before connecting), keeps
// answering, and costs little memory per connection.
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

int main(int argc, char** argv) {
  const Options options(argc, argv);
  // The pass needs held >= wanted, so with the default of 19,000 the open-files limit must let
  // every connection open or the run fails.
  const long wanted = options.number("connections", 19'000);
  const int sources = static_cast<int>(options.number("sources", 8));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();
  raiseOpenFilesLimit();

  const std::string request = "GET /api HTTP/1.1\r\nHost: s\r\n\r\n";
  const ExpectedAnswer answer = greeting();
  // Sends one GET /api on a kept-alive connection and reads exactly the greeting's size within 5
  // s; it is true only when those bytes match.
  auto serveOnce = [&](int fd) {
    std::string got;
    return sendAll(fd, request) && readExactly(fd, answer.size(), got, 5000ms) && answer.matches(got);
  };

  {
    // One request is served and closed before the baseline, so the RSS and descriptor figures are
    // taken after the service has already answered once.
    const int fd = connectTo(port);
    serveOnce(fd);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long rssBefore = service.rssKiB();
  const int fdsBefore = service.openDescriptors();

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(wanted));
  long notServed = 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < wanted; ++i) {
    char source[32];
    std::snprintf(source, sizeof source, "127.0.0.%ld", 2 + i % sources);
    const int fd = connectTo(port, source);
    if (fd < 0) {
      std::printf("connection %ld failed: %s\n", i, std::strerror(errno));
      // The first failed connect ends the opening, so held falls short of wanted.
      break;
    }
    fds.push_back(fd);
    // Each connection is served once before the next one opens, so every held connection has been
    // served and is now idle.
    if (!serveOnce(fd)) ++notServed;
  }
  const double openSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  const long rssAfter = service.rssKiB();
  const long held = static_cast<long>(fds.size());
  std::printf("idle served connections held: %ld (opened and served in %.1f s, not served %ld)\n", held, openSeconds,
              notServed);
  // Computed as (rssAfter - rssBefore) KiB * 1024 / held. For example, 38,000 KiB of growth over
  // 19,000 connections gives 2,048 bytes each.
  std::printf("service descriptors %d -> %d; RSS %ld KiB -> %ld KiB: %.0f bytes per idle connection\n", fdsBefore,
              service.openDescriptors(), rssBefore, rssAfter,
              held > 0 ? static_cast<double>(rssAfter - rssBefore) * 1024.0 / static_cast<double>(held) : 0.0);

  // Still answering: some of the idle ones, and a new one if a place is left.
  std::minstd_rand random(1);
  int idleAnswered = 0;
  // 100 picks at random among the held connections, repeats possible. The seed of 1 makes the
  // picks the same in every run.
  const int probes = held > 0 ? 100 : 0;
  for (int i = 0; i < probes; ++i) {
    if (serveOnce(fds[random() % fds.size()])) ++idleAnswered;
  }
  std::printf("idle connections answering again: %d of %d\n", idleAnswered, probes);
  ::close(fds.back());
  fds.pop_back();
  const int fresh = connectTo(port, "127.0.0.1");
  const bool freshServed = fresh >= 0 && serveOnce(fresh);
  std::printf("a new connection is %s\n", freshServed ? "served" : "NOT served");
  if (fresh >= 0) ::close(fresh);
  for (int fd : fds) ::close(fd);

  const bool pass = service.alive() && held >= wanted && notServed == 0 && idleAnswered == probes && freshServed;
  return verdict("idle connections", pass, "see the figures above");
}
