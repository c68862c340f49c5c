#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <mutex>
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
  // Takes accepted sockets (emptying `fds`) and wakes the loop once for all
  // of them; called on the accepting thread.
  void addBatch(std::vector<int>& fds);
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

 private:
  void run();
  void registerPending() noexcept;
  int nextTimeoutMs() const noexcept;
  void expireDeadlines() noexcept;

  static constexpr std::size_t maxFreeWorkspaces = 256;

  ConnectionServer* server_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex pendingLock_;
  std::vector<int> pending_;  // accepted, not yet registered
  std::vector<int> taking_;
  std::atomic<bool> stopping_{false};
  Workspace* free_ = nullptr;
  std::size_t freeCount_ = 0;
  Connection* connections_ = nullptr;
  // Deadlines all lie the same span ahead when set, so this list is sorted.
  Connection* timersHead_ = nullptr;
  Connection* timersTail_ = nullptr;
};

}  // namespace web
