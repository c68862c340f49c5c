// Soak: millions of requests over 64 kept-alive connections, mixing single
// requests, pipelined bursts of several kinds, requests that ask for the
// close and malformed ones. Every answer is checked byte for byte (Date
// masked); a connection that ends when it should not counts as lost. The
// service's RSS is printed as it goes and must stay flat after warm-up.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "StressSupport.hpp"

using namespace stress;

namespace {

// One kind of request, the exact answer expected for it, and whether the service must end the
// connection after that answer.
struct Kind {
  std::string request;
  ExpectedAnswer answer;
  bool closes = false;
};

// Per-connection state for one batch. out and sent hold the batch and how much has been written,
// and in holds received bytes not yet matched. expected lists the kinds in order, and matched
// indexes the next one to check. wantsWrite mirrors whether EPOLLOUT is registered, so epoll_ctl
// is called only when that changes. progressAt is the last time a batch was sent or an answer
// matched.
struct Peer {
  int fd = -1;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  std::vector<const Kind*> expected;
  std::size_t matched = 0;
  bool wantsWrite = false;
  Clock::time_point progressAt;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const long target = options.number("requests", 10'000'000);
  const int connections = static_cast<int>(options.number("connections", 64));
  const auto timeLimit = std::chrono::seconds(options.number("seconds", 900));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();

  const std::string bad = "GET /api HTTP/1.1\r\nBad Name: 1\r\n\r\n";
  // This is the expected 400 body. It repeats the request with the header key spelled "Bad name",
  // and its size field is computed from `bad`. If `bad` changes, the quoted text here must be
  // changed by hand to match.
  const std::string badText = "error when reading request headers: invalid header key \"Bad name\". Buffer size=" +
                              std::to_string(bad.size()) +
                              ", contents: \"GET /api HTTP/1.1\\r\\nBad name: 1\\r\\n\\r\\n\"";
  const Kind get{"GET /api HTTP/1.1\r\nHost: s\r\n\r\n", greeting()};
  // The body sets Content-Length to 14, but head = true leaves the body out of the expected bytes.
  const Kind head{"HEAD /api HTTP/1.1\r\nHost: s\r\n\r\n", makeAnswer(200, "OK", "Hello, Backend", {}, false, true)};
  const Kind missing{"GET /nope HTTP/1.1\r\nHost: s\r\n\r\n", makeAnswer(404, "Not Found", "Cannot GET /nope")};
  const Kind post{"POST /api HTTP/1.1\r\nHost: s\r\nContent-Length: 5\r\n\r\nhello",
                  makeAnswer(405, "Method Not Allowed", "Method Not Allowed", "Allow: GET, HEAD\r\n")};
  const Kind closing{"GET /api HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n", greeting(true), true};
  const Kind malformed{bad, makeAnswer(400, "Bad Request", badText, {}, true), true};
  // closing and malformed are left out because they end the connection. They can only be the last
  // request of a batch.
  const Kind* pipelinable[] = {&get, &head, &missing, &post};

  // A fixed seed gives the same mix of batches on every run.
  std::minstd_rand random(12345);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Peer> peers(static_cast<std::size_t>(connections));
  long sentRequests = 0, answered = 0, unexpected = 0, lost = 0, requiredCloses = 0, reconnects = 0;

  // Clears all per-batch state and builds the next batch. Half the batches (r < 500) are a single
  // GET. The others hold 2–32 requests, each drawn from the four kinds above. Then 2 batches in
  // 1000 end with a Connection: close request and 2 in 1000 with a malformed one.
  auto refill = [&](Peer& p) {
    p.out.clear();
    p.sent = 0;
    p.in.clear();
    p.expected.clear();
    p.matched = 0;
    const unsigned r = random() % 1000;
    int count = 1;
    if (r >= 500) count = 2 + static_cast<int>(random() % 31);
    for (int i = 0; i < count; ++i) {
      const Kind* k = r < 500 ? &get : pipelinable[random() % 4];
      p.out += k->request;
      p.expected.push_back(k);
    }
    // A few batches end with a request after which the connection must close.
    const unsigned end = random() % 1000;
    if (end < 2) {
      p.out += closing.request;
      p.expected.push_back(&closing);
    } else if (end < 4) {
      p.out += malformed.request;
      p.expected.push_back(&malformed);
    }
    // Requests count as sent as soon as they are queued. Once the target is reached, no new
    // batches start, even while answers are still outstanding.
    sentRequests += static_cast<long>(p.expected.size());
    p.progressAt = Clock::now();
  };

  // Writes as much as the socket takes. On EAGAIN or EINTR it registers EPOLLOUT and returns true
  // to wait for room. Any other failure, or a send of 0 bytes, returns false. Once everything is
  // written, EPOLLOUT is dropped so level-triggered epoll stops reporting a writable socket.
  auto flush = [&](Peer& p) -> bool {
    while (p.sent < p.out.size()) {
      const ssize_t n = ::send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_NOSIGNAL);
      if (n > 0) {
        p.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!p.wantsWrite) {
          epoll_event ev{EPOLLIN | EPOLLOUT, {.ptr = &p}};
          epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
          p.wantsWrite = true;
        }
        return true;
      }
      return false;
    }
    if (p.wantsWrite) {
      epoll_event ev{EPOLLIN, {.ptr = &p}};
      epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
      p.wantsWrite = false;
    }
    return true;
  };

  // The connect blocks, and then the socket becomes non-blocking. The Peer's address is stored as
  // the epoll data. peers is never resized, so that pointer stays valid for the whole run.
  auto open = [&](Peer& p) -> bool {
    p.fd = connectTo(port, nullptr, true);
    if (p.fd < 0) return false;
    p.wantsWrite = false;
    epoll_event ev{EPOLLIN, {.ptr = &p}};
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    refill(p);
    return flush(p);
  };

  // Once the target is reached, the peer stays closed (fd −1) so the caller can count it out. A
  // reconnect that fails counts as a lost connection.
  auto reopen = [&](Peer& p) {
    ::close(p.fd);
    p.fd = -1;
    if (sentRequests >= target) return;
    ++reconnects;
    if (!open(p)) {
      ++lost;
      if (p.fd >= 0) ::close(p.fd);
      p.fd = -1;
    }
  };

  for (auto& p : peers) {
    // A connection that fails at startup ends the whole run.
    if (!open(p)) {
      std::printf("cannot connect: %s\n", std::strerror(errno));
      return verdict("soak", false, "no connection");
    }
  }

  const auto start = Clock::now();
  auto lastReport = start;
  long lastAnswered = 0;
  std::vector<std::pair<long, long>> rssSamples;  // (answered, KiB)
  std::printf("%8s %12s %10s %10s\n", "seconds", "answered", "per second", "RSS KiB");
  int active = connections;
  epoll_event events[64];
  // The loop runs until every peer is closed, or until the time limit breaks out below.
  while (active > 0) {
    const auto now = Clock::now();
    // Every 5 s this prints a line. The rate is the answers counted since the last line divided by
    // the time since then.
    if (now - lastReport >= std::chrono::seconds(5)) {
      const double seconds = std::chrono::duration<double>(now - start).count();
      const double rate = static_cast<double>(answered - lastAnswered) /
                          std::chrono::duration<double>(now - lastReport).count();
      const long rss = service.rssKiB();
      rssSamples.emplace_back(answered, rss);
      std::printf("%8.0f %12ld %10.0f %10ld\n", seconds, answered, rate, rss);
      std::fflush(stdout);
      lastReport = now;
      lastAnswered = answered;
    }
    if (now - start > timeLimit) break;
    // An answer shorter than expected would leave the client waiting: a
    // connection without progress for 10 s has gone wrong.
    static auto lastStallCheck = now;
    if (now - lastStallCheck >= std::chrono::seconds(1)) {
      lastStallCheck = now;
      for (auto& p : peers) {
        if (p.fd >= 0 && now - p.progressAt > std::chrono::seconds(10)) {
          if (unexpected < 5) std::printf("no progress for 10 s; unmatched bytes: %s\n", p.in.c_str());
          ++unexpected;
          reopen(p);
          if (p.fd < 0) --active;
        }
      }
    }
    // The 1 s timeout lets reports and stall checks run even when no events arrive.
    const int n = epoll_wait(ep, events, 64, 1000);
    for (int i = 0; i < n; ++i) {
      Peer& p = *static_cast<Peer*>(events[i].data.ptr);
      if (p.fd < 0) continue;
      if ((events[i].events & EPOLLOUT) && !flush(p)) {
        ++lost;
        reopen(p);
        if (p.fd < 0) --active;
        continue;
      }
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      bool ended = false;
      // The socket is read until EAGAIN, so all bytes now available are matched in one pass. A
      // return of 0 or a hard error marks the connection as ended.
      for (;;) {
        char buf[65536];
        const ssize_t r = ::recv(p.fd, buf, sizeof buf, 0);
        if (r > 0) {
          p.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        ended = true;
        break;
      }
      std::size_t at = 0;
      bool broken = false;
      // Answers are matched in request order from offset `at`. If fewer bytes remain than the next
      // expected answer needs, matching waits for more. For example, with 200 bytes held and two
      // 131-byte greetings expected, the first matches and the remaining 69 bytes wait.
      while (p.matched < p.expected.size()) {
        const ExpectedAnswer& want = p.expected[p.matched]->answer;
        if (p.in.size() - at < want.size()) break;
        if (!want.matches(std::string_view(p.in).substr(at, want.size()))) {
          if (unexpected < 5) {
            std::printf("unexpected answer: %s\n    expected: %s\n",
                        p.in.substr(at, want.size() + 40).c_str(), want.bytes.c_str());
          }
          ++unexpected;
          broken = true;
          break;
        }
        at += want.size();
        ++p.matched;
        ++answered;
        p.progressAt = Clock::now();
      }
      // Matched bytes are removed and any partial answer is kept for the next read.
      p.in.erase(0, at);
      const bool complete = p.matched == p.expected.size();
      const bool mustClose = complete && !p.expected.empty() && p.expected.back()->closes;
      if (broken) {
        reopen(p);
      } else if (ended) {
        // An end counts as required only when the batch's last request asked for it, every answer
        // matched, and no extra bytes came. Any other end counts as a lost connection.
        if (mustClose && p.in.empty()) {
          ++requiredCloses;
        } else {
          ++lost;
          if (lost <= 5) std::printf("lost connection with %zu answers missing\n", p.expected.size() - p.matched);
        }
        reopen(p);
      } else if (complete && !mustClose) {
        if (sentRequests >= target) {
          ::close(p.fd);
          p.fd = -1;
        } else {
          refill(p);
          if (!flush(p)) {
            ++lost;
            reopen(p);
          }
        }
      }
      // Every path that leaves fd at −1 takes that peer out of the count.
      if (p.fd < 0) --active;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long finalRss = service.rssKiB();
  rssSamples.emplace_back(answered, finalRss);

  // Warm-up is the first tenth of the requests.
  long baseline = -1, peak = 0;
  for (const auto& [count, rss] : rssSamples) {
    // The baseline is the first sample taken after a tenth of the target was answered, and the
    // peak is the largest sample from then on. With the default 10,000,000, samples count from
    // 1,000,000 answers. With no such sample, growth is 0.
    if (count < target / 10) continue;
    if (baseline < 0) baseline = rss;
    peak = std::max(peak, rss);
  }
  const long growth = baseline < 0 ? 0 : peak - baseline;
  std::printf("answered %ld of %ld requests in %.1f s (%.0f per second)\n", answered, target, seconds,
              static_cast<double>(answered) / seconds);
  std::printf("unexpected answers %ld, lost connections %ld, required closes %ld, reconnects %ld\n", unexpected,
              lost, requiredCloses, reconnects);
  std::printf("service RSS after warm-up %ld KiB, peak after warm-up %ld KiB, growth %ld KiB\n", baseline, peak,
              growth);
  // Growth may be at most 1024 KiB, that is 1 MiB, beyond the baseline.
  const bool pass = answered >= target && unexpected == 0 && lost == 0 && growth <= 1024 && service.alive();
  return verdict("soak", pass, answered < target ? "not finished in time" : "see the figures above");
}
