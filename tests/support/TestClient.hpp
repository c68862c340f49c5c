#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// A blocking TCP client for tests: plain bytes in, plain bytes out.
class TestClient {
 public:
  // Connects to 127.0.0.1:port; fails the current test on error.
  explicit TestClient(std::uint16_t port);
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient();

  bool connected() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  void send(std::string_view bytes);
  void shutdownWrite();
  // Reads until `n` answers (by Content-Length framing; a HEAD answer counts
  // by its head alone when `headOnly`) have arrived, or the peer closes, or
  // the time runs out. Returns everything read.
  std::string readAnswers(int n, bool headOnly = false,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // How the last readUntilClose() ended.
  enum class Ending { endOfStream, reset, timeout };

  // Reads until the peer closes or the time runs out.
  std::string readUntilClose(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  Ending ending() const noexcept { return ending_; }
  // True when the peer has closed (a read returns end of stream or a reset)
  // within the time.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
  Ending ending_ = Ending::timeout;
};

// Replaces the value of every "Date: " line with "<date>".
std::string maskDate(std::string text);

// The complete answer to GET /api on a kept-alive connection, date masked.
inline constexpr std::string_view greetingAnswer =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 14\r\n\r\nHello, Backend";

}  // namespace testing_support
