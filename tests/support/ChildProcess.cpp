/*
 * Starts a program with posix_spawn, with its standard output and error each on a pipe whose read
 * end is kept here in non-blocking mode, and lets tests poll that output and the child's exit.
 * collect() drains both pipes into out_ and err_, and waitForExit and waitForOutput call it on
 * each turn of their loops, so the pipes keep emptying while they wait. The destructor kills and
 * reaps the child unless waitForExit already reaped it, then closes the read ends. waitForPort is
 * a free helper that polls for a loopback TCP listener.
 */
#include "support/ChildProcess.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Appends everything now readable from fd to into. On the non-blocking pipes, a read with nothing
// ready fails with EAGAIN and ends the loop, as end of stream does, so this never waits. A closed
// end (fd -1) is skipped.
void drain(int fd, std::string& into) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& env, GoneReader gone) {
  int out[2], err[2];
  // On this early return, pid_ and both read ends keep their -1 defaults.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const std::string& add : env) {
      // Two entries match when their text up to and including the first '=' is equal, e.g. a given
      // "TERM=dumb" drops an inherited "TERM=xterm".
      if (var.substr(0, var.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) vars.push_back(var);
  }
  // Given entries follow the surviving inherited ones, so a replaced name appears only in its
  // given form.
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // envp points into the strings of vars, so vars must outlive the posix_spawn call below.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = path;
  // argv needs char*, and path.c_str() is const, so a writable copy is used.
  char* argv[] = {program.data(), nullptr};

  // With the read end closed before the spawn, the child's first write to that stream meets a pipe
  // with no reader, and with SIGPIPE at its default action (set below) that write kills it.
  if (gone == GoneReader::output) ::close(std::exchange(out[0], -1));
  if (gone == GoneReader::error) ::close(std::exchange(err[0], -1));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only in the child do the write ends become stdout and stderr; the O_CLOEXEC originals and both
  // read ends are closed at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored SIGPIPE would be inherited across exec, so it is reset to default in the child.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // On failure pid_ goes back to -1, so the destructor kills nothing.
  if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's write ends closed just above, the child is the only writer, and a read
  // reports end of stream once it exits. An end closed for GoneReader is already -1 here.
  outFd_ = out[0];
  errFd_ = err[0];
  if (outFd_ >= 0) fcntl(outFd_, F_SETFL, O_NONBLOCK);
  if (errFd_ >= 0) fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // Once waitForExit has reaped the child, its PID may belong to another process, so it is not
  // killed.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    collect();
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // This second drain picks up output written just before the exit.
      collect();
      // A child ended by a signal also gives -1, the same as a time-out.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The deadline is checked only after a reap attempt, so a zero timeout still checks once.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::collect() {
  drain(outFd_, out_);
  drain(errFd_, err_);
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    collect();
    if (out_.find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // Sleeps up to 20 ms or until stdout has data. If outFd_ is -1, poll ignores the entry and
    // this is a plain 20 ms sleep.
    pollfd p{outFd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

// Each attempt uses a new socket and closes it at once, whether or not the connect succeeded, and
// retries every 20 ms until the deadline.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
