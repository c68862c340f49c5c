// Slow peers: 2,000 connections each deliver a request head one byte every
// 100 ms while a load client runs 32 kept-alive connections. The load client
// must keep at least 90 % of its unloaded rate, with a p99 latency of at most
// twice the unloaded one.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

namespace {

// The rate is answers per second and p50 and p99 are milliseconds. Failures count failed connects
// and sends, closed or broken connections, and answers that do not match.
struct LoadResult {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  long failures = 0;
};

// Closed loop: each connection sends GET /api, waits for the whole answer,
// and sends the next.
LoadResult runLoad(std::uint16_t port, int connections, std::chrono::seconds duration) {
  // The in field gathers the bytes of the current answer, and sentAt marks when the current
  // request went out.
  struct Conn {
    int fd;
    std::string in;
    Clock::time_point sentAt;
  };
  const std::string request = "GET /api HTTP/1.1\r\nHost: s\r\n\r\n";
  const ExpectedAnswer answer = greeting();
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  LoadResult result;
  std::vector<double> latencies;
  latencies.reserve(2'000'000);
  for (auto& c : conns) {
    c.fd = connectTo(port, nullptr, true);
    if (c.fd < 0) {
      ++result.failures;
      continue;
    }
    // The connection's address is the event data. This holds because conns is sized once and never
    // grows afterwards.
    epoll_event ev{EPOLLIN, {.ptr = &c}};
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    // The first request goes out before the window starts, and its latency counts from this
    // moment.
    c.sentAt = Clock::now();
    if (!sendAll(c.fd, request)) ++result.failures;
  }
  // The window starts only after every connection is open, so connecting does not lower the rate.
  const auto start = Clock::now();
  const auto end = start + duration;
  long done = 0;
  epoll_event events[64];
  while (Clock::now() < end) {
    // The 100 ms timeout lets the loop see the end of the window even when nothing arrives.
    const int n = epoll_wait(ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      char buf[4096];
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      // A close or a real error counts one failure and removes the connection from epoll. It is
      // not reopened, so it adds nothing for the rest of the window.
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ++result.failures;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(r));
      // An answer may come in several reads, so nothing is judged until at least a whole answer's
      // worth is in. Any extra bytes count as a failure, but the latency is still recorded.
      if (c.in.size() < answer.size()) continue;
      const auto now = Clock::now();
      if (c.in.size() != answer.size() || !answer.matches(c.in)) ++result.failures;
      latencies.push_back(std::chrono::duration<double, std::milli>(now - c.sentAt).count());
      ++done;
      c.in.clear();
      // The next request is timed from the moment the previous answer completed.
      c.sentAt = now;
      if (!sendAll(c.fd, request)) ++result.failures;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
  // Only answers completed inside the window count: 80,000 answers over 8.0 s give 10,000 req/s.
  result.rate = static_cast<double>(done) / seconds;
  result.p50 = percentile(latencies, 50);
  result.p99 = percentile(latencies, 99);
  return result;
}

void printLoad(const char* label, const LoadResult& r) {
  std::printf("%-28s %10.0f req/s   p50 %.3f ms   p99 %.3f ms   failures %ld\n", label, r.rate, r.p50, r.p99,
              r.failures);
  // Flushed so each line shows up while the next phase is still running.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const int slow = static_cast<int>(options.number("slow", 2000));
  const int loadConnections = static_cast<int>(options.number("load", 32));
  const auto duration = std::chrono::seconds(options.number("seconds", 8));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();
  raiseOpenFilesLimit();

  const LoadResult before = runLoad(port, loadConnections, duration);
  printLoad("unloaded", before);

  // The slow heads are long enough never to complete while measured.
  std::string head = "GET /api HTTP/1.1\r\nHost: s\r\nX-Slow: ";
  // The head comes to 1,036 bytes and has no blank line to end it. At one byte per 100 ms it would
  // take about 104 s, far longer than the 12 s measured after it.
  head.append(1000, 'a');
  std::atomic<bool> stop{false};
  std::atomic<long> trickleFailures{0};
  std::atomic<long> bytesTrickled{0};
  std::atomic<int> slowOpen{0};
  std::thread trickler([&] {
    std::vector<int> fds;
    for (int i = 0; i < slow; ++i) {
      char source[32];
      std::snprintf(source, sizeof source, "127.0.0.%d", 2 + i % 8);
      const int fd = connectTo(port, source, true);
      if (fd < 0) {
        ++trickleFailures;
        continue;
      }
      fds.push_back(fd);
    }
    // Published only after all connects are done; main waits on this or on every connect failing.
    slowOpen = static_cast<int>(fds.size());
    // Every connection gets its next byte once per 100 ms, the sends spread
    // evenly over the period.
    std::size_t position = 0;
    const auto period = 100ms;
    auto tickStart = Clock::now();
    while (!stop && position < head.size()) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        const ssize_t n = ::send(fds[i], head.data() + position, 1, MSG_NOSIGNAL);
        // A send that does not take its byte counts a failure, and that connection is closed and
        // skipped from then on.
        if (n != 1) {
          ++trickleFailures;
          ::close(fds[i]);
          fds[i] = -1;
        } else {
          ++bytesTrickled;
        }
        // After every 100 connections the thread sleeps until their share of the period. With
        // 2,000 connections it waits until 5 ms after index 99 and 10 ms after index 199.
        if (i % 100 == 99) {
          const auto due = tickStart + period * (i + 1) / fds.size();
          std::this_thread::sleep_until(due);
        }
      }
      ++position;
      // tickStart moves on by exactly one period, not from the current time, so a late round does
      // not shift the rounds after it.
      tickStart += period;
      std::this_thread::sleep_until(tickStart);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  while (slowOpen.load() == 0 && trickleFailures.load() < slow) std::this_thread::sleep_for(10ms);
  // The extra second lets the trickle reach a steady pace before the loaded run starts.
  std::this_thread::sleep_for(1s);
  const long bytesAtStart = bytesTrickled.load();
  const auto loadedStart = Clock::now();
  const LoadResult loaded = runLoad(port, loadConnections, duration);
  // Measured over the loaded run only; 2,000 peers at one byte per 100 ms should come near 20,000
  // bytes per second.
  const double trickleRate = static_cast<double>(bytesTrickled.load() - bytesAtStart) /
                             std::chrono::duration<double>(Clock::now() - loadedStart).count();
  char label[64];
  std::snprintf(label, sizeof label, "with %d slow peers", slowOpen.load());
  printLoad(label, loaded);
  std::printf("slow peers open %d, trickle failures %ld, slow bytes delivered %.0f per second\n", slowOpen.load(),
              trickleFailures.load(), trickleRate);
  // What the slow peers alone cost the service.
  const long ticks0 = service.cpuTicks();
  // With the load stopped, CPU is the tick difference over ticks per second over the seconds,
  // times 100. For example, 30 ticks at 100 per second over 3 s is 10 %.
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(3s);
  const double aloneSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
  std::printf("service CPU for the slow peers alone: %.1f %% of a core\n",
              100.0 * static_cast<double>(service.cpuTicks() - ticks0) /
                  static_cast<double>(ServiceProcess::ticksPerSecond()) / aloneSeconds);
  // The slow connections are all closed before the second unloaded run.
  stop = true;
  trickler.join();

  const LoadResult after = runLoad(port, loadConnections, duration);
  printLoad("unloaded again", after);

  // The unloaded figures are taken before and after, and averaged, so that a
  // drift of the machine's other load over the run counts on both sides.
  const double unloadedRate = (before.rate + after.rate) / 2;
  const double unloadedP99 = (before.p99 + after.p99) / 2;
  // Unloaded rates of 50,000 and 48,000 average to 49,000, so a loaded rate of 45,000 gives 91.8 %
  // and passes the 90 % floor.
  const double rateRatio = loaded.rate / unloadedRate;
  const double p99Ratio = loaded.p99 / unloadedP99;
  std::printf("loaded against unloaded (mean of both runs): rate %.1f %%, p99 %.2fx\n", 100 * rateRatio, p99Ratio);
  // Every slow peer must open and keep trickling, and none of the three load runs may see any
  // failure.
  const bool pass = service.alive() && slowOpen.load() == slow && trickleFailures.load() == 0 &&
                    before.failures + loaded.failures + after.failures == 0 && rateRatio >= 0.9 && p99Ratio <= 2.0;
  return verdict("slow peers", pass, "see the figures above");
}
