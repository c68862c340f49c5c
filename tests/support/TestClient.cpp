/*
 * Drives a loopback TCP connection from the test side and splits the server's bytes into HTTP
 * answers. pending_ holds bytes received but not yet handed out, and all the reading methods share
 * it. readAnswers returns whole answers framed by answerLength and leaves any excess for the next
 * call. closedWithin appends whatever it reads to pending_, and readUntilClose starts its result
 * with it. Failures to connect or send are reported to gtest as non-fatal failures, and maskDate
 * hides the Date value so answers can be compared.
 */
#include "support/TestClient.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Length of the first complete answer at the start of `s`, or 0.
std::size_t answerLength(std::string_view s, bool headOnly) {
  // The head ends at the first blank line, and until that has arrived nothing is complete, so 0 is
  // returned.
  const auto end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  const std::size_t headLen = end + 4;
  std::string_view head = s.substr(0, headLen);
  // An interim 100 answer has no body, so its head alone counts as a whole answer.
  if (head.starts_with("HTTP/1.1 100 ")) return headLen;
  if (headOnly) return headLen;
  std::size_t length = 0;
  const auto at = head.find("\r\nContent-Length: ");
  // The header matches only in this exact spelling with one space, and stoul reads the digits up
  // to the CR; without the header the body length is 0. Example: a 60-byte head with
  // Content-Length: 14 is complete once 74 bytes are present.
  if (at != std::string_view::npos) length = std::stoul(std::string(head.substr(at + 18)));
  return s.size() >= headLen + length ? headLen + length : 0;
}

}  // namespace

TestClient::TestClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed and fd_ becomes -1, as connected() reports. The test goes on,
  // so callers check connected().
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

void TestClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the test process. Partial sends repeat until every byte is out.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string TestClient::readAnswers(int n, bool headOnly, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  int found = 0;
  std::size_t offset = 0;
  for (;;) {
    while (found < n) {
      // Answers left in pending_ by an earlier call are counted before any receive, so a call can
      // be served with no network read.
      const std::size_t len = answerLength(std::string_view(pending_).substr(offset), headOnly);
      if (len == 0) break;
      offset += len;
      ++found;
    }
    if (found >= n) break;
    // The time left is recomputed on each pass, so several receives together never wait past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // A time-out, a poll error or the peer closing (recv giving 0) ends the wait with fewer
    // answers.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(r));
  }
  // When all n answers have arrived, only they are returned and the rest stays in pending_. On a
  // shortfall, everything received is returned, including a partial answer, and pending_ is
  // emptied.
  out = pending_.substr(0, offset);
  if (found < n) out = pending_, offset = pending_.size();
  pending_.erase(0, offset);
  return out;
}

std::string TestClient::readUntilClose(std::chrono::milliseconds timeout) {
  std::string out = std::move(pending_);
  pending_.clear();
  const auto deadline = Clock::now() + timeout;
  // ending_ stays timeout unless a recv reports the end; a poll time-out or failure leaves it so.
  ending_ = Ending::timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      // recv giving 0 is an orderly close, and a negative result, such as a reset connection, is
      // recorded as reset.
      ending_ = r == 0 ? Ending::endOfStream : Ending::reset;
      break;
    }
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

bool TestClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    // Data that arrives before the close is kept in pending_, so a later read still sees it.
    if (r <= 0) return true;
    pending_.append(buf, static_cast<std::size_t>(r));
  }
}

std::string maskDate(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("\r\nDate: ", at)) != std::string::npos) {
    const std::size_t start = at + 8;
    const std::size_t end = text.find("\r\n", start);
    // A Date line with no CRLF after it is left unmasked.
    if (end == std::string::npos) break;
    text.replace(start, end - start, "<date>");
    // The search resumes at the replaced value, past the header just handled, so each Date line is
    // masked once.
    at = start;
  }
  return text;
}

}  // namespace testing_support
