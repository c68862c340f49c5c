// Starts the real binary on port 3000 and reads what it prints, on a pipe
// and on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/TestClient.hpp"
#include "web/banner/StartupBanner.hpp"
#include "web/banner/TerminalText.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto readPatience = std::chrono::seconds(10);

// The binary, started with a chosen environment, its standard output on a
// pipe or a pseudo-terminal and its standard error on a pipe. Killed and
// reaped by its PID when the object goes, whatever the test did meanwhile.
// Unlike ChildProcess it can give the child a terminal, and the child sees
// only the variables given, so the colour switches of the outer shell never
// leak in.
class ServiceProcess {
 public:
  ServiceProcess(bool onTerminal, const std::vector<std::string>& environment) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(HELLO_BINARY), nullptr};

    if (onTerminal) {
      // Raw mode: the bytes read are the bytes written, with no CR added.
      termios raw{};
      ::cfmakeraw(&raw);
      int master = -1;
      pid_ = ::forkpty(&master, nullptr, &raw, nullptr);
      if (pid_ == 0) execChild(errPipe[1], argv, envp.data());
      outFd_ = master;
    } else {
      int outPipe[2];
      if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
      pid_ = ::fork();
      if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        execChild(errPipe[1], argv, envp.data());
      }
      ::close(outPipe[1]);
      outFd_ = outPipe[0];
    }
    ::close(errPipe[1]);
    errFd_ = errPipe[0];
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  ~ServiceProcess() {
    stop();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  bool started() const noexcept { return pid_ > 0 && outFd_ >= 0 && errFd_ >= 0; }
  pid_t pid() const noexcept { return pid_; }

  // Kills the process by its PID and reaps it.
  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // Reads standard output until `n` bytes have come, it ends, or patience
  // runs out.
  std::string readOutput(std::size_t n) { return readFrom(outFd_, n); }
  // Reads all that is left on a stream once the process is gone.
  std::string drainOutput() { return readFrom(outFd_, SIZE_MAX); }
  std::string drainErrors() { return readFrom(errFd_, SIZE_MAX); }

 private:
  [[noreturn]] static void execChild(int errFd, char** argv, char** envp) {
    ::dup2(errFd, STDERR_FILENO);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }

  static std::string readFrom(int fd, std::size_t n) {
    std::string got;
    const auto deadline = Clock::now() + readPatience;
    char chunk[4096];
    while (got.size() < n && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r <= 0) break;  // end of stream, or EIO once a terminal's child is gone
      got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

std::string expectedBanner(pid_t pid) {
  return web::bannerText("0.0.0.0:3000", false, {2, false}, web::webLayerTitle, pid);
}

void expectGreeting() {
  testing_support::TestClient client(3000);
  ASSERT_TRUE(client.connected());
  client.send("GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  EXPECT_EQ(testing_support::maskDate(client.readAnswers(1)), testing_support::greetingAnswer);
}

struct OutputCase {
  const char* name;
  bool onTerminal;
  std::vector<std::string> environment;
  bool coloured;
};

TEST(BannerProcess, PrintsItsOwnBannerOnceListening) {
  const OutputCase cases[] = {
      {"pipe", false, {"TERM=xterm-256color"}, false},
      {"terminal", true, {"TERM=xterm-256color"}, true},
      {"terminal, no TERM", true, {}, true},
      {"terminal, NO_COLOR true", true, {"TERM=xterm", "NO_COLOR=true"}, true},
      {"terminal, NO_COLOR 1", true, {"TERM=xterm", "NO_COLOR=1"}, false},
      {"terminal, TERM dumb", true, {"TERM=dumb"}, false},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(c.onTerminal, c.environment);
    ASSERT_TRUE(service.started());
    const std::string coloured = expectedBanner(service.pid());
    const std::string expected = c.coloured ? coloured : web::stripColour(coloured);
    EXPECT_EQ(service.readOutput(expected.size()), expected);
    expectGreeting();
    service.stop();
    EXPECT_EQ(service.drainOutput(), "") << "printed more than the banner";
    EXPECT_EQ(service.drainErrors(), "");
  }
}

TEST(BannerProcess, PreforkedChildPrintsNothingAndServes) {
  ServiceProcess service(false, {"TERM=xterm", "HELLO_BACKEND_PREFORK_CHILD=1"});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(testing_support::waitForPort(3000, std::chrono::milliseconds(5000)));
  expectGreeting();
  service.stop();
  EXPECT_EQ(service.drainOutput(), "");
  EXPECT_EQ(service.drainErrors(), "");
}

TEST(BannerProcess, OtherValuesOfThePreforkVariableKeepTheBanner) {
  ServiceProcess service(false, {"HELLO_BACKEND_PREFORK_CHILD=true"});
  ASSERT_TRUE(service.started());
  const std::string expected = web::stripColour(expectedBanner(service.pid()));
  EXPECT_EQ(service.readOutput(expected.size()), expected);
}

}  // namespace
