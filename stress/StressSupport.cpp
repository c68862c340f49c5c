/*
 * Helpers shared by the stress tools. Options turns "--name value" pairs into lookups, and
 * ServiceProcess reads the service's memory, CPU time and descriptor count from /proc by pid. The
 * connect, send and read helpers open loopback TCP sockets and move bytes with deadlines.
 * ExpectedAnswer and makeAnswer build the exact bytes the service should send, leaving the Date
 * value free for comparison. verdict prints the result line and gives the exit status.
 */
#include "StressSupport.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stress {

// Arguments are taken in pairs after the program name, and a leading "--" is dropped, so "--port
// 3001" becomes ("port", "3001"). An odd last argument with no value is ignored.
Options::Options(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) == 0) name.erase(0, 2);
    values_.emplace_back(name, argv[i + 1]);
  }
}

// The first pair with a matching name wins. strtol gives 0 for text that is not a number, so a bad
// value reads as 0 rather than as the fallback.
long Options::number(std::string_view name, long fallback) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return std::strtol(v.c_str(), nullptr, 10);
  }
  return fallback;
}

std::string Options::text(std::string_view name, std::string fallback) const {
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return fallback;
}

// Signal 0 only checks that the process exists and can be signalled. With no --pid the pid is 0,
// and the result is false.
bool ServiceProcess::alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

long ServiceProcess::rssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmRSS is reported in kB; strtol skips the spaces after the colon. The result is -1 when the
    // file cannot be read or has no such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long ServiceProcess::cpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'. For "1234 (hello) S 1 ...", the text after ") " begins at "S", which is field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

long ServiceProcess::ticksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

// Each entry in /proc/<pid>/fd except "." and ".." is one open descriptor. The result is -1 when
// the directory cannot be opened, for example when the process has ended.
int ServiceProcess::openDescriptors() const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

void raiseOpenFilesLimit() {
  rlimit limit{};
  // If the limits cannot be read or set, the soft limit stays as it was.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {

// TCP_NODELAY sends small requests at once, without waiting to merge them. When a source is given,
// the socket is bound to that address with port 0 before connecting. errno is saved around close
// so the caller sees the bind error.
int openSocket(const char* source, bool nonBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (source != nullptr) {
    // The port is chosen at connect time, per destination, so one source
    // address is not limited to one range of ports shared by all.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int code = errno;
      ::close(fd);
      errno = code;
      return -1;
    }
  }
  return fd;
}

sockaddr_in serviceAddress(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

// The connect always blocks. Only after it succeeds is O_NONBLOCK set when asked, so the caller
// always gets a connected socket.
int connectTo(std::uint16_t port, const char* source, bool nonBlocking) {
  const int fd = openSocket(source, false);
  if (fd < 0) return -1;
  sockaddr_in sa = serviceAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The socket is non-blocking from the start, so EINPROGRESS counts as success. The caller learns
// the outcome later, when the socket becomes writable.
int startConnect(std::uint16_t port, const char* source) {
  const int fd = openSocket(source, true);
  if (fd < 0) return -1;
  sockaddr_in sa = serviceAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking socket with a full send buffer, this waits up to 1 s for room and then
    // tries again, so it never gives up on a slow peer. It returns false on any other error or
    // when send returns 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes already in out count towards n. Each recv asks for at most the bytes still missing, so the
// start of a following answer stays in the socket. A poll timeout just loops back to the deadline
// check.
bool readExactly(int fd, std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return true;
}

bool readUntilClose(int fd, std::string& out, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Both an orderly end (0) and a hard error such as a reset count as the stream having ended.
    if (r <= 0) return true;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

void closeWithReset(int fd) {
  // Linger on with a zero timeout makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The sizes must match exactly. The 29 bytes from dateAt are skipped and the rest is compared. For
// the 131-byte greeting, dateAt is 23, so bytes 0–22 and 52–130 are compared.
bool ExpectedAnswer::matches(std::string_view got) const {
  if (got.size() != bytes.size()) return false;
  constexpr std::size_t dateSize = 29;
  return std::memcmp(got.data(), bytes.data(), dateAt) == 0 &&
         std::memcmp(got.data() + dateAt + dateSize, bytes.data() + dateAt + dateSize,
                     bytes.size() - dateAt - dateSize) == 0;
}

ExpectedAnswer makeAnswer(int status, std::string_view reason, std::string_view body, std::string_view extra,
                          bool closes, bool head) {
  ExpectedAnswer a;
  a.bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nDate: ";
  // dateAt is the offset just after "Date: ". The placeholder date that follows is exactly 29
  // characters, the same as any real RFC 1123 date.
  a.dateAt = a.bytes.size();
  a.bytes += "Thu, 01 Jan 1970 00:00:00 GMT\r\n";
  if (!body.empty()) a.bytes += "Content-Type: text/plain; charset=utf-8\r\n";
  // Content-Length always gives the body's size, even for HEAD, where the body itself is left out.
  a.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a.bytes += extra;
  if (closes) a.bytes += "Connection: close\r\n";
  a.bytes += "\r\n";
  if (!head) a.bytes += body;
  return a;
}

ExpectedAnswer greeting(bool closes) { return makeAnswer(200, "OK", "Hello, Backend", {}, closes); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The values are sorted in a copy and the index is floor(p/100 × (n−1)). With 101 values, p = 99
  // picks index 99 and p = 100 picks the maximum. An empty list gives 0.
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[at];
}

int verdict(std::string_view name, bool pass, std::string_view why) {
  if (pass) {
    std::printf("PASS %.*s\n", static_cast<int>(name.size()), name.data());
  } else {
    std::printf("FAIL %.*s: %.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(why.size()),
                why.data());
  }
  std::fflush(stdout);
  // 0 on pass and 1 on fail, so main can return the value directly as the exit status.
  return pass ? 0 : 1;
}

}  // namespace stress
