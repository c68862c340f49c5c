#include "web/server/EventLoop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <malloc.h>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "web/server/Connection.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/Listener.hpp"
#include "web/server/SystemCalls.hpp"

namespace web {
namespace {

constexpr std::size_t maxKeptBodyCapacity = 64 * 1024;
constexpr std::size_t maxKeptHeaderFields = 64;
// How long a loop frees no workspace before it settles after a crowd, and
// how many pooled workspaces it keeps then.
constexpr auto crowdSettleTime = std::chrono::seconds(1);
constexpr std::size_t keptAfterCrowd = 32;

BodyBudget& bodyBudget(const ConnectionServer& server) noexcept {
  BodyBudget* b = server.settings().reader.bodyStore.budget;
  return b != nullptr ? *b : BodyBudget::process();
}
// Edge-triggered for both directions, registered once: the registration
// itself reports what is ready, which starts or resumes the connection.
constexpr std::uint32_t connectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// How long accepting pauses when the system runs out of descriptors, buffers
// or memory.
constexpr auto acceptPause = std::chrono::seconds(1);

}  // namespace

EventLoop::EventLoop(ConnectionServer& server)
    : server_(&server), epollFd_(epoll_create1(EPOLL_CLOEXEC)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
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
  // The writer thread rings it no more.
  writes_.detach();
  ::close(wakeFd_);
  ::close(epollFd_);
}

void EventLoop::start() { thread_ = std::thread([this] { run(); }); }

bool EventLoop::add(int fd) noexcept {
  auto* c = new (std::nothrow) Connection(fd, *this, true);
  if (c == nullptr) return false;
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.ptr = c;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete c;
    return false;
  }
  given_.store(given_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

bool EventLoop::startHere(int fd) noexcept {
  auto* c = new (std::nothrow) Connection(fd, *this, false);
  if (c == nullptr) return false;
  given_.store(given_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Its first request is usually here already: serve it now, before any
  // registration; the connection registers itself when it has to wait.
  c->onEvents(0);
  return true;
}

bool EventLoop::watch(Connection& c) noexcept {
  epoll_event ev{};
  ev.events = connectionEvents;
  ev.data.ptr = &c;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, c.fd(), &ev) == 0;
}

void EventLoop::stop() noexcept {
  if (!thread_.joinable()) {
    abandonAll();
    return;
  }
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

Error EventLoop::serveListener(Listener& listener) {
  const int lfd = listener.fd();
  // Accepting waits in this loop, never in accept itself.
  const int flags = ::fcntl(lfd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  // Level-triggered and marked with the loop itself: while connections wait
  // to be accepted, every wait reports the listener again, so one accept per
  // wait never leaves one behind and never ends in "try again".
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, lfd, &ev) != 0) {
    const int code = errno;
    if (code == EBADF) return {};  // closed already
    std::string text = "accept tcp4 ";
    text.append(listener.localAddress()).append(": ").append(std::strerror(code));
    return Error::network(std::move(text), false);
  }

  Error failure;
  epoll_event events[256];
  // Off once accepting has ended, or, for the rest of one round, when the
  // wake-up descriptor rang: the connections the writer thread woke are
  // served after the round's events, which may belong to any of them.
  bool accepting = true;
  bool acceptEnded = false;
  writes_.attachToThisThread();
  for (;;) {
    const int n = sys::waitForEvents(epollFd_, events, 256, nextTimeoutMs());
    for (int i = 0; i < n; ++i) {
      void* mark = events[i].data.ptr;
      if (mark == this) {
        switch (server_->acceptOne(listener, *this, failure)) {
          case ConnectionServer::AcceptStep::next:
            break;
          case ConnectionServer::AcceptStep::pause: {
            epoll_event none{};
            none.data.ptr = this;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, lfd, &none);
            acceptPaused_ = true;
            acceptResumes_ = std::chrono::steady_clock::now() + acceptPause;
            break;
          }
          case ConnectionServer::AcceptStep::end:
            accepting = false;
            acceptEnded = true;
            break;
        }
        continue;
      }
      if (mark == nullptr) {
        // The wake-up descriptor: no thread to end here; the writer rang.
        accepting = false;
        continue;
      }
      static_cast<Connection*>(mark)->onEvents(events[i].events);
    }
    if (n == 0 && parked_.count != 0) releaseParked();
    if (timersHead_ != nullptr) expireDeadlines();
    if (!storageWaiters_.empty()) retryStorageWaiters();
    if (crowdLeft_) settleAfterCrowd();
    if (acceptPaused_ && std::chrono::steady_clock::now() >= acceptResumes_) {
      acceptPaused_ = false;
      epoll_ctl(epollFd_, EPOLL_CTL_MOD, lfd, &ev);
    }
    if (!accepting) {
      if (acceptEnded) break;
      accepting = true;
      takeWrites();
    }
  }
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, lfd, nullptr);
  writes_.detach();
  return failure;
}

void EventLoop::run() {
  writes_.attachToThisThread();
  epoll_event events[256];
  for (;;) {
    const int n = sys::waitForEvents(epollFd_, events, 256, nextTimeoutMs());
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c == nullptr) {
        woken = true;
        continue;
      }
      c->onEvents(events[i].events);
    }
    if (n == 0 && parked_.count != 0) releaseParked();
    if (timersHead_ != nullptr) expireDeadlines();
    if (!storageWaiters_.empty()) retryStorageWaiters();
    if (crowdLeft_) settleAfterCrowd();
    if (woken) {
      // Rung by stop(), or by the writer thread; the connections it woke are
      // served after the round's events, which may belong to any of them.
      if (stopping_.load(std::memory_order_acquire)) break;
      takeWrites();
    }
  }
  abandonAll();
  writes_.detach();
}

void EventLoop::abandonAll() noexcept {
  storageWaiters_.clear();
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
    crowdLeft_ = true;
    lastFreed_ = std::chrono::steady_clock::now();
    return;
  }
  if (ws->response.body.capacity() > maxKeptBodyCapacity) std::string().swap(ws->response.body);
  // A head of many tiny fields grows the field table to tens of KiB; a
  // pooled workspace keeps room for an ordinary head only.
  if (ws->request.headers.capacity() > maxKeptHeaderFields) std::vector<HeaderField>().swap(ws->request.headers);
  ws->next = free_;
  free_ = ws;
  ++freeCount_;
}

void EventLoop::releaseParked() noexcept {
  // Each release unparks the last one listed.
  while (parked_.count != 0) parked_.slots[parked_.count - 1]->releaseParkedWorkspace();
}

void EventLoop::track(Connection& c) noexcept {
  c.prev = nullptr;
  c.next = connections_;
  if (connections_ != nullptr) connections_->prev = &c;
  connections_ = &c;
}

void EventLoop::untrack(Connection& c) noexcept {
  ended_.store(ended_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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

int EventLoop::nextDeadlineMs() const noexcept {
  const auto now = std::chrono::steady_clock::now();
  auto next = timersHead_ != nullptr ? timersHead_->deadline : now + std::chrono::hours(1);
  if (!storageWaiters_.empty()) next = std::min(next, lastStorageRetry_ + storageRetry);
  if (crowdLeft_) next = std::min(next, lastFreed_ + crowdSettleTime);
  if (acceptPaused_) next = std::min(next, acceptResumes_);
  if (parked_.count != 0) next = std::min(next, now + std::chrono::milliseconds(parkedWaitMs));
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

void EventLoop::settleAfterCrowd() noexcept {
  if (std::chrono::steady_clock::now() - lastFreed_ < crowdSettleTime) return;
  // Many connections have ended. Their workspaces beyond the pool are freed,
  // but the C library keeps freed blocks that lie between live ones, and a
  // full pool holds 256 more: without this a past crowd would stay with the
  // process.
  while (freeCount_ > keptAfterCrowd) {
    Workspace* ws = free_;
    free_ = ws->next;
    --freeCount_;
    delete ws;
  }
  ::malloc_trim(0);
  crowdLeft_ = false;
}

void EventLoop::waitForStorage(Connection& c) {
  if (storageWaiters_.empty()) {
    lastStorageRetry_ = std::chrono::steady_clock::now();
    releasesSeen_ = bodyBudget(*server_).releases();
  }
  storageWaiters_.push_back(&c);
}

void EventLoop::stopWaitingForStorage(Connection& c) noexcept {
  const auto it = std::find(storageWaiters_.begin(), storageWaiters_.end(), &c);
  if (it != storageWaiters_.end()) storageWaiters_.erase(it);
}

void EventLoop::retryStorageWaiters() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t releases = bodyBudget(*server_).releases();
  if (releases == releasesSeen_ && now - lastStorageRetry_ < storageRetry) return;
  releasesSeen_ = releases;
  lastStorageRetry_ = now;
  // Oldest first; once one still finds no storage, it and the rest keep
  // their places, ahead of any that began to wait meanwhile.
  retrying_.swap(storageWaiters_);
  std::size_t done = 0;
  while (done < retrying_.size() && retrying_[done]->retryStorage()) ++done;
  storageWaiters_.insert(storageWaiters_.begin(), retrying_.begin() + static_cast<std::ptrdiff_t>(done), retrying_.end());
  retrying_.clear();
}

void EventLoop::takeWrites() {
  std::uint64_t rung = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &rung, sizeof rung);
  writes_.take(written_);
  // Each one is looked up just before it is woken: waking one may end
  // another connection.
  for (FileBody* file : written_) {
    if (void* waiter = WriteCompletions::claim(file); waiter != nullptr) {
      static_cast<Connection*>(waiter)->retryStorage();
    }
  }
  written_.clear();
  if (!storageWaiters_.empty()) lastStorageRetry_ = {};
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
