// A stalled reader: one client pipelines 100,000 requests and reads nothing
// for 10 s. The service must not buffer for it (RSS growth under 1 MiB),
// other clients must be served meanwhile, and once the client reads, every
// answer must arrive, in request order.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

namespace {

// Each request names its own number. The answer is a 404 whose body repeats the path, so the
// reader can tell which request an answer belongs to.
std::string requestFor(long i) { return "GET /n/" + std::to_string(i) + " HTTP/1.1\r\nHost: s\r\n\r\n"; }

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const long count = options.number("requests", 100'000);
  const auto stall = std::chrono::seconds(options.number("stall", 10));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();

  std::string stream;
  // The whole pipelined stream is built in advance: 100,000 requests by default.
  for (long i = 0; i < count; ++i) stream += requestFor(i);

  // Warm the service up so the measured growth is the stalled client's.
  {
    const int fd = connectTo(port);
    std::string got;
    sendAll(fd, requestFor(0));
    readExactly(fd, makeAnswer(404, "Not Found", "Cannot GET /n/0").size(), got, 2000ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(200ms);
  const long rssBefore = service.rssKiB();

  // A non-blocking socket makes send during the stall write only what fits and return at once,
  // instead of blocking.
  const int stalled = connectTo(port, nullptr, true);
  std::size_t sent = 0;
  // Another client, served while the first one stalls.
  std::atomic<bool> stop{false};
  long otherAnswered = 0, otherFailures = 0;
  std::vector<double> otherLatencies;
  // The other client sends one request at a time on its own blocking connection and times each
  // round trip. It stops at the first failure. Its counters are read only after join.
  std::thread other([&] {
    const int fd = connectTo(port);
    const ExpectedAnswer answer = greeting();
    while (!stop) {
      const auto t0 = Clock::now();
      std::string got;
      if (!sendAll(fd, "GET /api HTTP/1.1\r\nHost: s\r\n\r\n") || !readExactly(fd, answer.size(), got, 2000ms) ||
          !answer.matches(got)) {
        ++otherFailures;
        break;
      }
      otherLatencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++otherAnswered;
    }
    ::close(fd);
  });

  const auto stallEnd = Clock::now() + stall;
  // Every 50 ms this pushes what the socket buffers accept. Since nothing is read, sends soon take
  // nothing, and the results are ignored.
  while (Clock::now() < stallEnd) {
    if (sent < stream.size()) {
      const ssize_t n = ::send(stalled, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(50ms);
  }
  // Memory is measured at the end of the stall, before anything is read.
  const long rssStalled = service.rssKiB();
  stop = true;
  other.join();
  std::printf("stalled client sent %zu of %zu bytes without reading; service RSS %ld KiB -> %ld KiB (growth %ld KiB)\n",
              sent, stream.size(), rssBefore, rssStalled, rssStalled - rssBefore);
  std::printf("other client meanwhile: %ld answers, failures %ld, p99 %.3f ms, max %.3f ms\n", otherAnswered,
              otherFailures, percentile(otherLatencies, 99), percentile(otherLatencies, 100));

  // Now read everything, sending the rest as room appears.
  long next = 0;
  long outOfOrder = 0;
  std::string in;
  std::size_t at = 0;
  const auto readDeadline = Clock::now() + 120s;
  while (next < count && Clock::now() < readDeadline) {
    // POLLOUT is asked for only while unsent bytes remain.
    pollfd p{stalled, static_cast<short>(POLLIN | (sent < stream.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < stream.size()) {
      const ssize_t n = ::send(stalled, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t r = ::recv(stalled, buf, sizeof buf, 0);
      // An end of stream or a hard error stops reading; EAGAIN just waits for the next poll.
      if (r <= 0 && !(r < 0 && errno == EAGAIN)) break;
      if (r > 0) in.append(buf, static_cast<std::size_t>(r));
      for (;;) {
        // The expected answer is rebuilt for each number because its size changes with the digit
        // count: the answer for /n/10 is one byte longer than the one for /n/9.
        const ExpectedAnswer want = makeAnswer(404, "Not Found", "Cannot GET /n/" + std::to_string(next));
        if (in.size() - at < want.size()) break;
        if (!want.matches(std::string_view(in).substr(at, want.size()))) {
          if (outOfOrder++ < 3) std::printf("answer %ld is wrong: %s\n", next, in.substr(at, 160).c_str());
          // Setting next to count ends both loops; outOfOrder records the failure.
          next = count;
          break;
        }
        at += want.size();
        ++next;
      }
      // The consumed prefix is trimmed only after 1 MiB, not after every read.
      if (at > (1 << 20)) {
        in.erase(0, at);
        at = 0;
      }
    }
  }
  ::close(stalled);
  // If any answer was wrong, the in-order count is shown as 0.
  std::printf("answers received in order: %ld of %ld\n", outOfOrder ? 0 : next, count);
  const long growth = rssStalled - rssBefore;
  const bool pass = service.alive() && growth < 1024 && otherFailures == 0 && otherAnswered > 0 && outOfOrder == 0 &&
                    next == count;
  return verdict("stalled reader", pass, "see the figures above");
}
