#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A child process with its standard output and error on pipes. It is killed
// (SIGKILL) and reaped when the object goes, whatever the test did.
class ChildProcess {
 public:
  // Which of the child's output pipes has lost its reader before it starts.
  enum class GoneReader { none, output, error };

  // Starts `path` with no arguments; `env` entries ("NAME=value") are added
  // to the environment, or replace variables of the same name. The child
  // starts with SIGPIPE at its default action, whatever this process does.
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& env = {},
                        GoneReader gone = GoneReader::none);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Waits for the child to end; returns its exit status, or -1 if it is still
  // running when the time is up (or ended by a signal).
  int waitForExit(std::chrono::milliseconds timeout);
  // Reads what the child wrote so far (non-blocking), keeping it in out()/err().
  void collect();
  // Reads until stdout holds `text` or the time is up.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout);

}  // namespace testing_support
