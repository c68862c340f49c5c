#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace stress {

using Clock = std::chrono::steady_clock;

// The command line every tool takes: --pid of the service, --port, and
// tool-specific numbers as --name value.
class Options {
 public:
  Options(int argc, char** argv);
  long number(std::string_view name, long fallback) const;
  std::string text(std::string_view name, std::string fallback) const;
  pid_t pid() const { return static_cast<pid_t>(number("pid", 0)); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(number("port", 3000)); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// What /proc tells about the service process.
class ServiceProcess {
 public:
  explicit ServiceProcess(pid_t pid) : pid_(pid) {}
  bool alive() const;
  long rssKiB() const;
  // User plus system time, in clock ticks.
  long cpuTicks() const;
  static long ticksPerSecond();
  int openDescriptors() const;

 private:
  pid_t pid_;
};

// Raises this process's soft open-files limit to its hard limit.
void raiseOpenFilesLimit();

// A TCP connection to 127.0.0.1:port (or from `source` when given, bound
// before connecting so that several source addresses share the load).
// Returns -1 on failure with errno set.
int connectTo(std::uint16_t port, const char* source = nullptr, bool nonBlocking = false);
// Like connectTo but the connection completes later (EINPROGRESS).
int startConnect(std::uint16_t port, const char* source);

bool sendAll(int fd, std::string_view bytes);
// Reads until `n` bytes are in `out`, the peer closes, or `timeout` passes.
// Returns true when n bytes arrived.
bool readExactly(int fd, std::size_t n, std::string& out, std::chrono::milliseconds timeout);
// Reads until the peer ends the stream (true) or `timeout` passes (false).
bool readUntilClose(int fd, std::string& out, std::chrono::milliseconds timeout);
// Closes with a reset instead of an orderly end of stream.
void closeWithReset(int fd);

// An expected answer with a 29-byte Date value that any bytes may fill.
struct ExpectedAnswer {
  std::string bytes;
  std::size_t dateAt = 0;

  std::size_t size() const { return bytes.size(); }
  bool matches(std::string_view got) const;
};

// Builds an answer as the service frames it: status line, Date,
// Content-Type when the body is not empty, Content-Length, `extra` header
// lines, "Connection: close" when `closes`, the blank line and the body
// (left out for HEAD).
ExpectedAnswer makeAnswer(int status, std::string_view reason, std::string_view body, std::string_view extra = {},
                          bool closes = false, bool head = false);
ExpectedAnswer greeting(bool closes = false);

double percentile(std::vector<double> values, double p);

// One line of the final verdict; returns the exit status.
int verdict(std::string_view name, bool pass, std::string_view why = {});

}  // namespace stress
