// Held bodies: many connections each send a 4 MiB body to POST /api but for
// its last byte (half declared with Content-Length, half chunked), while a
// load client keeps asking GET /api. The service's RSS must stay under its
// body budget plus a fixed margin, GET /api must keep answering, and when
// the last bytes come every body gets its exact 405 answer. Then all close
// and RSS must come back to within a few MiB of where it started. The same
// wave runs several times, and RSS must not grow from wave to wave.
//
// GET /api must also stay quick while gigabytes go to temporary files: its
// longest answer and its 99th percentile are judged every wave.
//
// --connections (default 2000), --waves (3), --body-bytes (4194304),
// --budget-mib (64: the service's budget for bodies in memory),
// --margin-mib (48: covers the writer's 4 MiB of blocks, workspaces and
// the rest), --settle-kib (4096: allowed above the start after a wave),
// --max-wait-ms (1000: the longest GET /api answer allowed),
// --p99-ms (100: its 99th percentile allowed),
// --senders (4 threads), --kind (both, or declared or chunked alone).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

namespace {

struct Held {
  int fd = -1;
  std::string last;  // the bytes still to send
  bool sent = false;
};

std::string declaredOpening(std::size_t bodyBytes) {
  return "POST /api HTTP/1.1\r\nHost: s\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
}

// Sends the whole body but for its last byte; false when the service closed
// or a send failed.
bool sendNearlyAll(int fd, bool chunked, std::size_t bodyBytes, const std::string& filler) {
  if (!chunked) {
    if (!sendAll(fd, declaredOpening(bodyBytes))) return false;
    std::size_t left = bodyBytes - 1;
    while (left > 0) {
      const std::size_t n = std::min(left, filler.size());
      if (!sendAll(fd, std::string_view(filler).substr(0, n))) return false;
      left -= n;
    }
    return true;
  }
  if (!sendAll(fd, "POST /api HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
  std::size_t left = bodyBytes;
  char size[32];
  while (left > 0) {
    const std::size_t n = std::min(left, filler.size());
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    if (!sendAll(fd, size) || !sendAll(fd, std::string_view(filler).substr(0, n)) || !sendAll(fd, "\r\n")) {
      return false;
    }
    left -= n;
  }
  return sendAll(fd, "0\r\n\r");
}

// GET /api on a few kept-alive connections until told to stop: counts the
// answers, the wrong ones, and the longest wait for one.
class GreetingLoad {
 public:
  GreetingLoad(std::uint16_t port, int connections) : waits_(static_cast<std::size_t>(connections)) {
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this, port, i] { run(port, waits_[static_cast<std::size_t>(i)]); });
    }
  }
  ~GreetingLoad() { stop(); }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long answers() const { return answers_; }
  long wrong() const { return wrong_; }
  double longestWaitMs() const { return longestUs_ / 1000.0; }
  // After stop(): the wait that 99 % of the answers did not exceed.
  double p99WaitMs() {
    std::vector<long> all;
    for (const auto& w : waits_) all.insert(all.end(), w.begin(), w.end());
    if (all.empty()) return 0;
    const std::size_t at = all.size() * 99 / 100;
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    return all[at] / 1000.0;
  }

 private:
  void run(std::uint16_t port, std::vector<long>& waits) {
    const std::string request = "GET /api HTTP/1.1\r\nHost: s\r\n\r\n";
    const ExpectedAnswer answer = greeting();
    int fd = connectTo(port);
    while (!stopping_) {
      const auto t0 = Clock::now();
      std::string got;
      if (fd < 0 || !sendAll(fd, request) || !readExactly(fd, answer.size(), got, 10000ms) || !answer.matches(got)) {
        ++wrong_;
        if (fd >= 0) ::close(fd);
        fd = connectTo(port);
        continue;
      }
      ++answers_;
      const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      waits.push_back(us);
      long seen = longestUs_;
      while (us > seen && !longestUs_.compare_exchange_weak(seen, us)) {
      }
      std::this_thread::sleep_for(1ms);
    }
    if (fd >= 0) ::close(fd);
  }

  std::vector<std::vector<long>> waits_;  // each thread's, in microseconds
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> answers_{0};
  std::atomic<long> wrong_{0};
  std::atomic<long> longestUs_{0};
};

// Samples the service's RSS every 100 ms and keeps the highest.
class RssWatch {
 public:
  explicit RssWatch(const ServiceProcess& service)
      : thread_([this, &service] {
          while (!stopping_) {
            const long kib = service.rssKiB();
            if (kib > peak_) peak_ = kib;
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~RssWatch() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakKiB() const { return peak_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const long connections = options.number("connections", 2000);
  const long waves = options.number("waves", 3);
  const auto bodyBytes = static_cast<std::size_t>(options.number("body-bytes", 4194304));
  const long budgetKiB = options.number("budget-mib", 64) * 1024;
  const long marginKiB = options.number("margin-mib", 48) * 1024;
  const long settleKiB = options.number("settle-kib", 4096);
  const auto maxWaitMs = static_cast<double>(options.number("max-wait-ms", 1000));
  const auto p99LimitMs = static_cast<double>(options.number("p99-ms", 100));
  const int senders = static_cast<int>(options.number("senders", 4));
  const std::string kind = options.text("kind", "both");
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();
  raiseOpenFilesLimit();

  const ExpectedAnswer notAllowed =
      makeAnswer(405, "Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD\r\n");
  const std::string filler(64 * 1024, 'b');

  {
    const int fd = connectTo(port);
    std::string got;
    sendAll(fd, "GET /api HTTP/1.1\r\nHost: s\r\n\r\n");
    readExactly(fd, greeting().size(), got, 5000ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  const long start = service.rssKiB();
  std::printf("%ld connections a wave, bodies of %zu bytes (%s), %ld waves\n", connections, bodyBytes,
              kind == "both" ? "half declared, half chunked" : kind.c_str(), waves);
  std::printf("service RSS at the start: %ld KiB; allowed while held: %ld KiB (start + budget %ld + margin %ld)\n", start,
              start + budgetKiB + marginKiB, budgetKiB, marginKiB);

  bool pass = true;
  std::vector<long> after;
  for (long wave = 1; wave <= waves; ++wave) {
    GreetingLoad load(port, 4);
    RssWatch watch(service);
    std::vector<Held> held(static_cast<std::size_t>(connections));
    std::atomic<long> sendFailures{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (std::size_t i = static_cast<std::size_t>(s); i < held.size(); i += static_cast<std::size_t>(senders)) {
          Held& h = held[i];
          const bool chunked = kind == "both" ? i % 2 == 1 : kind == "chunked";
          h.fd = connectTo(port);
          h.last = chunked ? "\n" : "b";
          if (h.fd < 0 || !sendNearlyAll(h.fd, chunked, bodyBytes, filler)) ++sendFailures;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(2s);  // let the service take in what is still in the sockets
    const long heldKiB = service.rssKiB();
    const long heldPeak = watch.peakKiB();
    const int descriptors = service.openDescriptors();

    // The last bytes, then every answer.
    long exact = 0;
    for (Held& h : held) {
      if (h.fd >= 0) h.sent = sendAll(h.fd, h.last);
    }
    for (Held& h : held) {
      std::string got;
      if (h.sent && readExactly(h.fd, notAllowed.size(), got, 20000ms) && notAllowed.matches(got)) ++exact;
    }
    const long answeredPeak = watch.peakKiB();
    for (Held& h : held) {
      if (h.fd >= 0) ::close(h.fd);
    }
    load.stop();

    // Memory back: the closes take a moment to reach the service, a loop
    // gives back what a crowd left once it has been quiet for a second, and
    // the body writer gives back its blocks a second after its last write
    // or close. So the settled figure is taken once RSS has stopped falling
    // for two seconds (or after ten), which makes waves comparable.
    long now = service.rssKiB();
    long lowest = now;
    auto lastDrop = Clock::now();
    const auto settleBy = Clock::now() + 10s;
    while (Clock::now() < settleBy && (now > start + settleKiB || Clock::now() - lastDrop < 2s)) {
      std::this_thread::sleep_for(100ms);
      now = service.rssKiB();
      if (now < lowest) {
        lowest = now;
        lastDrop = Clock::now();
      }
    }
    watch.stop();
    after.push_back(now);

    const bool bounded = answeredPeak <= start + budgetKiB + marginKiB;
    const bool allAnswered = exact == connections && sendFailures == 0;
    const bool loadServed = load.wrong() == 0 && load.answers() > 0;
    const double p99Ms = load.p99WaitMs();
    const bool quick = load.longestWaitMs() <= maxWaitMs && p99Ms <= p99LimitMs;
    const bool back = now <= start + settleKiB;
    std::printf(
        "wave %ld: sent in %.1f s (%ld send failures); held: RSS %ld KiB (peak %ld KiB), %d service descriptors; "
        "peak through the answers %ld KiB; %ld of %ld bodies answered 405 exactly; GET /api %ld answers, %ld wrong, "
        "longest wait %.1f ms, p99 %.2f ms; RSS after closing %ld KiB (%+ld KiB from the start)\n",
        wave, sendSeconds, sendFailures.load(), heldKiB, heldPeak, descriptors, answeredPeak, exact, connections,
        load.answers(), load.wrong(), load.longestWaitMs(), p99Ms, now, now - start);
    if (!bounded) std::printf("  RSS went above the budget plus the margin\n");
    if (!allAnswered) std::printf("  not every body got its answer\n");
    if (!loadServed) std::printf("  GET /api was not served throughout\n");
    if (!quick) std::printf("  GET /api answered too slowly (allowed: longest %.0f ms, p99 %.0f ms)\n", maxWaitMs, p99LimitMs);
    if (!back) std::printf("  RSS did not come back to within %ld KiB of the start\n", settleKiB);
    pass = pass && bounded && allAnswered && loadServed && quick && back && service.alive();
  }
  const long growth = after.back() - after.front();
  std::printf("RSS after each wave:");
  for (long kib : after) std::printf(" %ld", kib);
  std::printf(" KiB; growth from the first wave to the last %+ld KiB\n", growth);
  const bool flat = growth <= 1024;
  return verdict("held bodies", pass && flat, flat ? "" : "RSS grew from wave to wave");
}
