#include "web/server/ConnectionServer.hpp"

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "web/base/Processors.hpp"
#include "web/server/EventLoop.hpp"
#include "web/server/ServerDate.hpp"
#include "web/server/SystemCalls.hpp"

namespace web {
namespace {

constexpr std::string_view refusalBody =
    "The connection cannot be served: the limit on concurrent connections is exceeded.";

// Accept failures that mean "not now": a time-out, or resources (descriptors,
// buffers, memory) momentarily exhausted. Serving pauses and goes on.
bool isTemporary(int code) noexcept {
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EMFILE || code == ENFILE ||
         code == ENOBUFS || code == ENOMEM;
}

}  // namespace

ConnectionServer::ConnectionServer(ConnectionSettings settings, RequestHooks& hooks)
    : settings_(std::move(settings)), hooks_(&hooks) {}

ConnectionServer::~ConnectionServer() { stop(); }

void ConnectionServer::startLoops(bool withHome) {
  const unsigned count = settings_.eventLoops != 0 ? settings_.eventLoops : usableProcessors();
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(*this));
    if (withHome && i == 0) {
      home_ = loops_.back().get();
    } else {
      loops_.back()->start();
    }
  }
}

void ConnectionServer::stop() noexcept {
  for (auto& loop : loops_) loop->stop();
  loops_.clear();
  home_ = nullptr;
}

Error ConnectionServer::serveListener(Listener& listener) {
  if (loops_.empty()) {
    startLoops(true);
  } else if (home_ == nullptr) {
    loops_.push_back(std::make_unique<EventLoop>(*this));
    home_ = loops_.back().get();
  }
  return home_->serveListener(listener);
}

ConnectionServer::AcceptStep ConnectionServer::acceptOne(Listener& listener, EventLoop& home,
                                                         Error& failure) noexcept {
  const int fd = sys::accept(listener.fd(), SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // Nothing to take after all, or a connection gone before it was taken.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED || code == EPROTO) {
      return AcceptStep::next;
    }
    if (isTemporary(code)) return AcceptStep::pause;
    // A listener that was shut down or closed ends serving without error.
    if (code == EINVAL || code == EBADF) return AcceptStep::end;
    std::string text = "accept tcp4 ";
    text.append(listener.localAddress()).append(": ").append(std::strerror(code));
    failure = Error::network(std::move(text), false);
    return AcceptStep::end;
  }
  if (inService_.load(std::memory_order_acquire) >= settings_.maxConcurrentConnections) {
    refuseConnection(fd);
    return AcceptStep::next;
  }
  // Counted before it starts: a connection served at once may close at once.
  inService_.fetch_add(1, std::memory_order_acq_rel);
  // The loop with the fewest connections takes it, the accepting task's own
  // loop when it is among them: a connection kept there costs no hand-over
  // to another thread.
  EventLoop* loop = &home;
  std::size_t least = home.connectionCount();
  for (std::size_t i = 0; least != 0 && i < loops_.size(); ++i) {
    const std::size_t n = loops_[i]->connectionCount();
    if (n < least) {
      least = n;
      loop = loops_[i].get();
    }
  }
  if (!(loop == &home ? loop->startHere(fd) : loop->add(fd))) {
    ::close(fd);
    connectionClosed();
  }
  return AcceptStep::next;
}

void ConnectionServer::handOver(int fd) noexcept {
  if (loops_.empty()) startLoops(false);
  inService_.fetch_add(1, std::memory_order_acq_rel);
  EventLoop& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  if (!loop.add(fd)) {
    ::close(fd);
    connectionClosed();
  }
}

void ConnectionServer::refuseConnection(int fd) noexcept {
  char text[512];
  char* p = text;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n");
  const std::string& serverName = settings_.framing.serverName;
  if (!serverName.empty() && serverName.size() < 128) {
    put("Server: ");
    put(serverName);
    put("\r\n");
  }
  if (settings_.framing.sendDateHeader) {
    put("Date: ");
    ServerDate::copyTo(p);
    p += ServerDate::size;
    put("\r\n");
  }
  put("Content-Type: text/plain\r\nContent-Length: ");
  p = std::to_chars(p, p + 8, refusalBody.size()).ptr;
  put("\r\n\r\n");
  put(refusalBody);
  // A fresh socket's send buffer takes the whole answer; never wait for it.
  [[maybe_unused]] ssize_t n = ::send(fd, text, static_cast<std::size_t>(p - text), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

}  // namespace web
