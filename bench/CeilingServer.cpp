// The ceiling: the least work a server can do for the benchmark's traffic.
// One thread, one epoll set, level-triggered. For every "\r\n\r\n" it sees it
// writes one canned answer (the same bytes, length and headers as the
// service's greeting); it parses nothing else. A read that mentions
// "Connection: close" gets answers that say so, and the connection is closed
// after them. The Date text is taken once at start: the ceiling does not keep
// time.
//
// Usage: ceiling-server PORT   (listens on 127.0.0.1:PORT)

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t maxAnswersPerWrite = 512;

struct Peer {
  unsigned char matched = 0;  // bytes of "\r\n\r\n" matched at the end of the last read
  bool open = false;
  std::string unsent;  // answers the socket did not take yet
};

std::string makeAnswer(bool close) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  std::string a = "HTTP/1.1 200 OK\r\nDate: ";
  a += date;
  a += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n";
  if (close) a += "Connection: close\r\n";
  a += "\r\nHello, Backend";
  return a;
}

// Counts request terminators in `bytes`, carrying a partial match across
// reads. It jumps from line end to line end (memchr), so that a long head
// costs about what the fastest scan of its bytes costs.
std::size_t countTerminators(const char* bytes, std::size_t n, unsigned char& matched) {
  static constexpr char want[4] = {'\r', '\n', '\r', '\n'};
  std::size_t count = 0;
  std::size_t i = 0;
  // A terminator begun in the last read.
  unsigned char m = matched;
  for (; m != 0 && i < n; ++i) {
    const char c = bytes[i];
    if (c == want[m]) {
      if (++m == 4) {
        ++count;
        m = 0;
      }
    } else {
      m = c == '\r' ? 1 : 0;
    }
  }
  if (m != 0) {
    matched = m;
    return count;
  }
  std::size_t from = i;  // no terminator may begin before this
  while (i < n) {
    const void* found = std::memchr(bytes + i, '\n', n - i);
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
    if (at >= from + 3 && bytes[at - 1] == '\r' && bytes[at - 2] == '\n' && bytes[at - 3] == '\r') {
      ++count;
      from = at + 1;
    }
    i = at + 1;
  }
  // The start of a terminator at the end of this read.
  m = 0;
  for (unsigned char k = 3; k > 0; --k) {
    if (n < from + k) continue;
    if (std::memcmp(bytes + n - k, want, k) == 0) {
      m = k;
      break;
    }
  }
  matched = m;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);

  const std::string keepAnswer = makeAnswer(false);
  const std::string closeAnswer = makeAnswer(true);
  // A run of answers ready to send: a burst of k requests takes its first
  // k answers in one write.
  std::string keepRun;
  for (std::size_t i = 0; i < maxAnswersPerWrite; ++i) keepRun += keepAnswer;

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: no system call per connection.
  ::setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 4096) != 0) {
    std::perror("ceiling-server: listen");
    return 1;
  }

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

  std::vector<Peer> peers(1024);
  static char in[64 * 1024];
  epoll_event events[256];

  auto closePeer = [&](int fd) {
    peers[static_cast<std::size_t>(fd)] = Peer{};
    ::close(fd);
  };
  // Sends what is queued for `fd`; false when the connection is gone.
  auto sendUnsent = [&](int fd, Peer& p) {
    while (!p.unsent.empty()) {
      const ssize_t n = ::send(fd, p.unsent.data(), p.unsent.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.unsent.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event out{};
        out.events = EPOLLIN | EPOLLOUT;
        out.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &out);
        return true;
      }
      return false;
    }
    return true;
  };

  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        // One accept per wake-up: the listener is level-triggered, so a
        // further waiting connection wakes the loop again, and no accept
        // ends in EAGAIN.
        const int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        if (static_cast<std::size_t>(c) >= peers.size()) peers.resize(static_cast<std::size_t>(c) * 2);
        peers[static_cast<std::size_t>(c)].open = true;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      Peer& p = peers[static_cast<std::size_t>(fd)];
      if (!p.open) continue;
      if (events[i].events & EPOLLOUT) {
        if (!sendUnsent(fd, p)) {
          closePeer(fd);
          continue;
        }
        if (p.unsent.empty()) {
          epoll_event back{};
          back.events = EPOLLIN;
          back.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &back);
        }
      }
      if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      const ssize_t got = ::recv(fd, in, sizeof in, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        closePeer(fd);
        continue;
      }
      const std::size_t requests = countTerminators(in, static_cast<std::size_t>(got), p.matched);
      if (requests == 0) continue;
      const std::string_view bytes(in, static_cast<std::size_t>(got));
      if (bytes.find("Connection: close") != std::string_view::npos) {
        // One answer is all a closing connection gets.
        [[maybe_unused]] ssize_t sent = ::send(fd, closeAnswer.data(), closeAnswer.size(), MSG_NOSIGNAL);
        closePeer(fd);
        continue;
      }
      std::size_t left = requests;
      if (p.unsent.empty()) {
        const std::size_t k = left < maxAnswersPerWrite ? left : maxAnswersPerWrite;
        const std::size_t len = k * keepAnswer.size();
        const ssize_t sent = ::send(fd, keepRun.data(), len, MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN) {
          closePeer(fd);
          continue;
        }
        const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (done < len) p.unsent.append(keepRun.data() + done, len - done);
        left -= k;
      }
      for (; left > 0; --left) p.unsent += keepAnswer;
      if (!p.unsent.empty() && !sendUnsent(fd, p)) closePeer(fd);
    }
  }
}
