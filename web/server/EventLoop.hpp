#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace web {

class Connection;
class ConnectionServer;
struct Workspace;

// One epoll loop on a thread of its own. It serves the connections handed
// to it, lends them workspaces from its free list, and keeps the deadlines
// of lingering closes.
class EventLoop {
 public:
  explicit EventLoop(ConnectionServer& server);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void start();
  // Registers an accepted socket; called on the accepting thread.
  bool add(int fd) noexcept;
  // Ends the loop thread and closes its connections.
  void stop() noexcept;

  ConnectionServer& server() const noexcept { return *server_; }

  Workspace* acquireWorkspace();
  // Takes back a workspace whose buffers are empty and whose request state
  // is clear.
  void releaseWorkspace(Workspace* ws) noexcept;

  void track(Connection& c) noexcept;
  void untrack(Connection& c) noexcept;
  void setDeadline(Connection& c, std::chrono::steady_clock::duration after) noexcept;
  void clearDeadline(Connection& c) noexcept;

  // Lists a connection whose body waits for storage. The loop tries it
  // again, oldest first, when budget has been given back (on any loop) and
  // at least every storageRetry otherwise, since temporary storage may come
  // back without any budget being freed.
  void waitForStorage(Connection& c);
  void stopWaitingForStorage(Connection& c) noexcept;

 private:
  void run();
  // No deadline and no waiter, the usual case, is decided inline.
  int nextTimeoutMs() const noexcept {
    return timersHead_ == nullptr && storageWaiters_.empty() && !crowdLeft_ ? -1 : nextDeadlineMs();
  }
  int nextDeadlineMs() const noexcept;
  void expireDeadlines() noexcept;
  void retryStorageWaiters();
  void settleAfterCrowd() noexcept;

  static constexpr auto storageRetry = std::chrono::milliseconds(50);

  static constexpr std::size_t maxFreeWorkspaces = 256;

  ConnectionServer* server_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  Workspace* free_ = nullptr;
  std::size_t freeCount_ = 0;
  Connection* connections_ = nullptr;
  // Deadlines all lie the same span ahead when set, so this list is sorted.
  Connection* timersHead_ = nullptr;
  Connection* timersTail_ = nullptr;
  std::vector<Connection*> storageWaiters_;
  std::vector<Connection*> retrying_;
  std::uint64_t releasesSeen_ = 0;
  // Workspaces were freed because the pool was full: once the loop has
  // freed none for a while, the pool shrinks and free memory goes back.
  bool crowdLeft_ = false;
  std::chrono::steady_clock::time_point lastFreed_{};
  std::chrono::steady_clock::time_point lastStorageRetry_{};
};

}  // namespace web
