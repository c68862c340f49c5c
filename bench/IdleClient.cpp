// Opens N connections to a loopback server, sends one GET /api on each and
// reads its answer, then holds them all open and idle. The connections come
// from several loopback source addresses (127.0.0.2, 127.0.0.3, ...), so the
// ephemeral ports of one address never run out.
//
//   idle-client PORT N [SOURCES] [HOLD_SECONDS]
//
// Prints "held N" once every connection has had its answer, then holds them
// until standard input ends or HOLD_SECONDS (default 120) pass, and exits.
// Exits non-zero, after printing why, when a connection or answer fails.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads one whole answer (head and Content-Length body) from a blocking socket.
bool readAnswer(int fd) {
  std::string in;
  char chunk[1024];
  for (;;) {
    const std::size_t headEnd = in.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::size_t length = 0;
      for (const char* name : {"Content-Length:", "content-length:"}) {
        const std::size_t at = in.find(name);
        if (at != std::string::npos && at < headEnd) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
      }
      if (in.size() >= headEnd + 4 + length) return in.compare(0, 13, "HTTP/1.1 200 ") == 0;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT N [SOURCES] [HOLD_SECONDS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int sources = argc > 3 ? std::atoi(argv[3]) : 4;
  const int holdSeconds = argc > 4 ? std::atoi(argv[4]) : 120;
  if (count <= 0 || sources <= 0 || sources > 200) return 2;

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(count) + 16) {
      std::fprintf(stderr, "idle-client: the open-file limit %lu is below %d connections\n",
                   static_cast<unsigned long>(limit.rlim_cur), count);
      return 1;
    }
  }

  const std::string request = "GET /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      std::perror("idle-client: socket");
      return 1;
    }
    // The port is chosen at connect time, per destination, not at bind time.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i % sources));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::fprintf(stderr, "idle-client: connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !readAnswer(fd)) {
      std::fprintf(stderr, "idle-client: connection %d got no answer\n", i);
      return 1;
    }
    held.push_back(fd);
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);

  pollfd in{0, POLLIN, 0};
  char sink[64];
  for (int waited = 0; waited < holdSeconds; ++waited) {
    if (::poll(&in, 1, 1000) > 0 && ::read(0, sink, sizeof sink) <= 0) break;
  }
  for (const int fd : held) ::close(fd);
  return 0;
}
