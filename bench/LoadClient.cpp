// Sends exactly N requests for GET /api to a loopback server and waits for
// every answer, so that a run can be counted (instructions, system calls)
// rather than timed.
//
//   load-client PORT MODE N [CONNECTIONS] [DEPTH] [HEAD_FILE]
//
// MODE is one of
//   pipelined  bursts of DEPTH (default 16) requests in one write, the next
//              burst once all answers of the last have arrived;
//   keepalive  one request at a time on a kept-alive connection;
//   close      one request per connection, with "Connection: close"; the
//              client waits for the server to close before it reconnects.
// CONNECTIONS (default 1) connections run side by side; the N requests are
// shared among them. HEAD_FILE holds the request head to send, byte for
// byte (its blank line included), instead of the head wrk sends; in close
// mode its Connection field, if any, is replaced by "Connection: close".
// Every answer must be a 200 with the body
// "Hello, Backend". Prints one line of counts; exits non-zero when an answer
// is wrong or missing, or after 300 seconds.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Mode { pipelined, keepalive, close };

constexpr std::string_view greeting = "Hello, Backend";
constexpr auto runLimit = std::chrono::seconds(300);

struct Tally {
  long answered = 0;
  long wrong = 0;
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes whole answers off the front of `buf`; returns how many it took.
long takeAnswers(std::string& buf, Tally& tally) {
  long taken = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t headEnd = buf.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    const std::string_view head(buf.data() + at, headEnd - at);
    long length = 0;
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string_view field = head.substr(line + 2, next == std::string_view::npos ? std::string_view::npos : next - line - 2);
      const std::size_t colon = field.find(':');
      if (colon != std::string_view::npos && equalsIgnoringCase(field.substr(0, colon), "content-length")) {
        length = std::atol(std::string(field.substr(colon + 1)).c_str());
      }
      line = next;
    }
    const std::size_t bodyAt = headEnd + 4;
    if (buf.size() < bodyAt + static_cast<std::size_t>(length)) break;
    const bool ok = head.substr(0, 13) == "HTTP/1.1 200 " &&
                    std::string_view(buf.data() + bodyAt, static_cast<std::size_t>(length)) == greeting;
    if (!ok) ++tally.wrong;
    ++tally.answered;
    ++taken;
    at = bodyAt + static_cast<std::size_t>(length);
  }
  buf.erase(0, at);
  return taken;
}

struct Lane {
  int fd = -1;
  long owed = 0;     // requests this lane still has to send
  long waiting = 0;  // answers it waits for
  bool awaitingClose = false;
  std::string in;
};

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The head in `path`, made to ask for a close when `close` is set. Empty when
// the file cannot be read or holds no whole head.
std::string headFromFile(const char* path, bool close) {
  std::ifstream f(path, std::ios::binary);
  std::string head((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  head.resize(end + 2);  // up to the last field's line end
  if (close) {
    std::string kept;
    std::size_t at = 0;
    while (at < head.size()) {
      const std::size_t next = head.find("\r\n", at) + 2;
      const std::string_view line(head.data() + at, next - at);
      if (!equalsIgnoringCase(line.substr(0, std::min<std::size_t>(line.size(), 11)), "connection:")) kept += line;
      at = next;
    }
    head = kept + "Connection: close\r\n";
  }
  return head + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT pipelined|keepalive|close N [CONNECTIONS] [DEPTH] [HEAD_FILE]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string_view modeName = argv[2];
  const long total = std::atol(argv[3]);
  const int connections = argc > 4 ? std::atoi(argv[4]) : 1;
  const int depth = argc > 5 ? std::atoi(argv[5]) : 16;
  Mode mode;
  if (modeName == "pipelined") {
    mode = Mode::pipelined;
  } else if (modeName == "keepalive") {
    mode = Mode::keepalive;
  } else if (modeName == "close") {
    mode = Mode::close;
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
  }
  if (total <= 0 || connections <= 0 || depth <= 0) return 2;

  std::string request;
  if (argc > 6) {
    request = headFromFile(argv[6], mode == Mode::close);
    if (request.empty()) {
      std::fprintf(stderr, "load-client: %s holds no request head\n", argv[6]);
      return 2;
    }
  } else {
    // The same head wrk sends.
    request = "GET /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (mode == Mode::close) request += "Connection: close\r\n";
    request += "\r\n";
  }
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += request;

  std::vector<Lane> lanes(static_cast<std::size_t>(connections));
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    lanes[i].owed = total / connections + (static_cast<long>(i) < total % connections ? 1 : 0);
  }

  Tally tally;
  // Starts the lane's next request or burst; false when it has nothing left.
  auto startNext = [&](Lane& lane) -> bool {
    if (lane.owed == 0) return false;
    if (lane.fd < 0) {
      lane.fd = connectTo(port);
      if (lane.fd < 0) return false;
    }
    long k = 1;
    if (mode == Mode::pipelined) k = lane.owed < depth ? lane.owed : depth;
    const std::string_view bytes = k == depth ? std::string_view(burst) : std::string_view(burst).substr(0, static_cast<std::size_t>(k) * request.size());
    if (!sendAll(lane.fd, bytes)) return false;
    lane.owed -= k;
    lane.waiting = k;
    return true;
  };

  for (Lane& lane : lanes) {
    if (lane.owed > 0 && !startNext(lane)) {
      std::fprintf(stderr, "load-client: cannot reach 127.0.0.1:%d\n", port);
      return 1;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::vector<pollfd> polls;
  std::vector<Lane*> polled;
  char chunk[64 * 1024];
  bool failed = false;
  while (!failed) {
    polls.clear();
    polled.clear();
    for (Lane& lane : lanes) {
      if (lane.fd < 0) continue;
      polls.push_back({lane.fd, POLLIN, 0});
      polled.push_back(&lane);
    }
    if (polls.empty()) break;
    if (std::chrono::steady_clock::now() - started > runLimit) {
      std::fprintf(stderr, "load-client: out of time\n");
      failed = true;
      break;
    }
    const int ready = ::poll(polls.data(), polls.size(), 1000);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      Lane& lane = *polled[i];
      const ssize_t n = ::recv(lane.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const bool expected = lane.awaitingClose && n == 0;
        ::close(lane.fd);
        lane.fd = -1;
        lane.awaitingClose = false;
        lane.in.clear();
        if (!expected) {
          std::fprintf(stderr, "load-client: connection ended with %ld answers outstanding\n", lane.waiting);
          failed = true;
        } else if (lane.owed > 0 && !startNext(lane)) {
          failed = true;
        }
        continue;
      }
      lane.in.append(chunk, static_cast<std::size_t>(n));
      lane.waiting -= takeAnswers(lane.in, tally);
      if (lane.waiting > 0) continue;
      if (mode == Mode::close) {
        lane.awaitingClose = true;  // reconnect once the server has closed
      } else if (lane.owed > 0) {
        if (!startNext(lane)) failed = true;
      } else {
        ::close(lane.fd);
        lane.fd = -1;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("requests=%ld answered=%ld wrong=%ld seconds=%.3f\n", total, tally.answered, tally.wrong, seconds);
  return failed || tally.wrong != 0 || tally.answered != total ? 1 : 0;
}
