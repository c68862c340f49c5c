#include "web/server/EventLoop.hpp"

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "web/server/Connection.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/SystemCalls.hpp"

namespace web {
namespace {

constexpr std::size_t maxKeptBodyCapacity = 64 * 1024;

}  // namespace

EventLoop::EventLoop(ConnectionServer& server)
    : server_(&server), epollFd_(epoll_create1(EPOLL_CLOEXEC)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  // Edge-triggered: every write raises a new event, so the counter is never
  // read back.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
  stop();
  while (free_ != nullptr) {
    Workspace* ws = free_;
    free_ = ws->next;
    delete ws;
  }
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::start() { thread_ = std::thread([this] { run(); }); }

bool EventLoop::add(int fd) noexcept {
  auto* c = new (std::nothrow) Connection(fd, *this);
  if (c == nullptr) return false;
  epoll_event ev{};
  // Edge-triggered for both directions, registered once: the registration
  // itself reports the socket writable, which starts the connection's task.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete c;
    return false;
  }
  return true;
}

void EventLoop::addBatch(std::vector<int>& fds) {
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    pending_.insert(pending_.end(), fds.begin(), fds.end());
  }
  fds.clear();
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::registerPending() noexcept {
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    taking_.swap(pending_);
  }
  for (int fd : taking_) {
    if (!add(fd)) {
      ::close(fd);
      server_->connectionClosed();
    }
  }
  taking_.clear();
}

void EventLoop::stop() noexcept {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

void EventLoop::run() {
  epoll_event events[256];
  for (;;) {
    const int n = sys::waitForEvents(epollFd_, events, 256, nextTimeoutMs());
    if (n < 0 && errno != EINTR) break;
    bool stopping = false;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        if (stopping_.load(std::memory_order_acquire)) stopping = true;
        registerPending();
        continue;
      }
      c->onEvents(events[i].events);
    }
    if (timersHead_ != nullptr) expireDeadlines();
    if (stopping) break;
  }
  // Connections still waiting to be registered are closed unserved.
  {
    std::lock_guard<std::mutex> hold(pendingLock_);
    taking_.swap(pending_);
  }
  for (int fd : taking_) {
    ::close(fd);
    server_->connectionClosed();
  }
  taking_.clear();
  while (connections_ != nullptr) {
    Connection* c = connections_;
    untrack(*c);
    clearDeadline(*c);
    c->abandon();
  }
}

Workspace* EventLoop::acquireWorkspace() {
  if (free_ == nullptr) return new Workspace(server_->settings());
  Workspace* ws = free_;
  free_ = ws->next;
  --freeCount_;
  return ws;
}

void EventLoop::releaseWorkspace(Workspace* ws) noexcept {
  if (freeCount_ >= maxFreeWorkspaces) {
    delete ws;
    return;
  }
  if (ws->request.body.capacity() > maxKeptBodyCapacity) std::string().swap(ws->request.body);
  if (ws->response.body.capacity() > maxKeptBodyCapacity) std::string().swap(ws->response.body);
  ws->next = free_;
  free_ = ws;
  ++freeCount_;
}

void EventLoop::track(Connection& c) noexcept {
  c.prev = nullptr;
  c.next = connections_;
  if (connections_ != nullptr) connections_->prev = &c;
  connections_ = &c;
}

void EventLoop::untrack(Connection& c) noexcept {
  if (c.prev != nullptr) {
    c.prev->next = c.next;
  } else if (connections_ == &c) {
    connections_ = c.next;
  }
  if (c.next != nullptr) c.next->prev = c.prev;
  c.prev = c.next = nullptr;
}

void EventLoop::setDeadline(Connection& c, std::chrono::steady_clock::duration after) noexcept {
  clearDeadline(c);
  c.deadline = std::chrono::steady_clock::now() + after;
  c.timerPrev = timersTail_;
  c.timerNext = nullptr;
  if (timersTail_ != nullptr) {
    timersTail_->timerNext = &c;
  } else {
    timersHead_ = &c;
  }
  timersTail_ = &c;
}

void EventLoop::clearDeadline(Connection& c) noexcept {
  if (c.timerPrev == nullptr && timersHead_ != &c) return;  // not listed
  if (c.timerPrev != nullptr) {
    c.timerPrev->timerNext = c.timerNext;
  } else {
    timersHead_ = c.timerNext;
  }
  if (c.timerNext != nullptr) {
    c.timerNext->timerPrev = c.timerPrev;
  } else {
    timersTail_ = c.timerPrev;
  }
  c.timerPrev = c.timerNext = nullptr;
}

int EventLoop::nextTimeoutMs() const noexcept {
  if (timersHead_ == nullptr) return -1;
  const auto left = timersHead_->deadline - std::chrono::steady_clock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void EventLoop::expireDeadlines() noexcept {
  const auto now = std::chrono::steady_clock::now();
  while (timersHead_ != nullptr && timersHead_->deadline <= now) {
    Connection* c = timersHead_;
    clearDeadline(*c);
    c->onDeadline();
  }
}

}  // namespace web
