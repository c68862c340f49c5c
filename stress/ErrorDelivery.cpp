// Error answers delivered: a client that declares Content-Length 4194305 and
// keeps sending 8 MiB, and a client that sends a malformed head followed by
// 1 MiB of junk, must each read the complete 413 or 400 answer, in 100 of 100
// runs, although the service closes while bytes are still arriving.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "StressSupport.hpp"

using namespace stress;
using namespace std::chrono_literals;

namespace {

// Sends `head` then `bodyBytes` bytes of filler while reading; returns what
// was read before the service closed (or 15 s passed).
std::string sendWhileReading(std::uint16_t port, const std::string& head, std::size_t bodyBytes) {
  std::string got;
  const int fd = connectTo(port, nullptr, true);
  if (fd < 0) return got;
  std::string chunk(64 * 1024, 'j');
  std::string pending = head;
  std::size_t bodyLeft = bodyBytes;
  bool sending = true;
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (sending && pending.empty() && bodyLeft > 0) {
      const std::size_t n = std::min(bodyLeft, chunk.size());
      pending.assign(chunk, 0, n);
      bodyLeft -= n;
    }
    if (sending && pending.empty()) sending = false;
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;  // the end of the stream, or a reset
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the service has closed; read what it sent
      }
    }
  }
  ::close(fd);
  return got;
}

// True when `got` holds one whole 400 answer carrying the read error text.
bool isComplete400(const std::string& got) {
  const std::string start = "HTTP/1.1 400 Bad Request\r\nDate: ";
  const auto headEnd = got.find("\r\n\r\n");
  if (got.compare(0, start.size(), start) != 0 || headEnd == std::string::npos) return false;
  const std::string head = got.substr(0, headEnd + 4);
  const auto lengthAt = head.find("\r\nContent-Length: ");
  if (lengthAt == std::string::npos || head.find("\r\nConnection: close\r\n") == std::string::npos) return false;
  const std::size_t length = std::strtoul(head.c_str() + lengthAt + 18, nullptr, 10);
  const std::string body = got.substr(head.size());
  return body.size() == length &&
         body.rfind("error when reading request headers: invalid header key \"Bad name\". Buffer size=", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options(argc, argv);
  const int runs = static_cast<int>(options.number("runs", 100));
  const ServiceProcess service(options.pid());
  const std::uint16_t port = options.port();

  const ExpectedAnswer tooLarge =
      makeAnswer(413, "Request Entity Too Large", "Request Entity Too Large", {}, true);
  int complete413 = 0, failed = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string got =
        sendWhileReading(port, "POST /api HTTP/1.1\r\nHost: s\r\nContent-Length: 4194305\r\n\r\n", 8u << 20);
    if (tooLarge.matches(got)) {
      ++complete413;
    } else if (++failed <= 3) {
      std::printf("run %d read %zu bytes: %.200s\n", i, got.size(), got.c_str());
    }
  }
  std::printf("413 answer read whole while sending 8 MiB: %d of %d runs\n", complete413, runs);

  int complete400 = 0;
  failed = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string got = sendWhileReading(port, "GET /api HTTP/1.1\r\nBad Name: 1\r\n\r\n", 1u << 20);
    if (isComplete400(got)) {
      ++complete400;
    } else if (++failed <= 3) {
      std::printf("run %d read %zu bytes: %.200s\n", i, got.size(), got.c_str());
    }
  }
  std::printf("400 answer read whole after a malformed head and 1 MiB of junk: %d of %d runs\n", complete400, runs);

  const bool pass = service.alive() && complete413 == runs && complete400 == runs;
  return verdict("error answers delivered", pass, "see the figures above");
}
