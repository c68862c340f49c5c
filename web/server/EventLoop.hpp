#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "web/base/Error.hpp"
#include "web/request/BodyStore.hpp"

namespace web {

class Connection;
class ConnectionServer;
class Listener;
struct Workspace;

// One epoll loop. It serves the connections handed to it, lends them
// workspaces from its free list, and keeps the deadlines of lingering
// closes. A loop runs on a thread of its own (start), or on the caller's
// thread together with the accepting task (serveListener): the connections
// that task keeps for its own loop start at once, with no hand-over.
class EventLoop {
 public:
  explicit EventLoop(ConnectionServer& server);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void start();
  // Runs the loop on the calling thread with the accepting task on it, until
  // accepting ends (see ConnectionServer::serveListener).
  Error serveListener(Listener& listener);
  // Registers an accepted socket; called on the accepting thread.
  bool add(int fd) noexcept;
  // Serves an accepted socket on this loop, starting at once; called on the
  // loop's own thread.
  bool startHere(int fd) noexcept;
  // Watches a connection that started here and now waits for its socket.
  bool watch(Connection& c) noexcept;
  // Ends the loop thread and closes its connections. A loop that ran on the
  // caller's thread closes them once serveListener has returned.
  void stop() noexcept;

  ConnectionServer& server() const noexcept { return *server_; }
  // Connections given to this loop and not yet closed, as the accepting task
  // sees them (it may see a close late).
  std::size_t connectionCount() const noexcept {
    return given_.load(std::memory_order_relaxed) - ended_.load(std::memory_order_relaxed);
  }

  Workspace* acquireWorkspace();
  // Takes back a workspace whose buffers are empty and whose request state
  // is clear.
  void releaseWorkspace(Workspace* ws) noexcept;

  // The connections that wait with an empty workspace (see Connection):
  // their workspaces go back to the pool when the loop has had no event for
  // parkedWaitMs. A connection lists and unlists itself; a full list takes
  // no more.
  static constexpr std::uint8_t maxParked = 8;
  struct Parked {
    Connection* slots[maxParked];
    std::uint8_t count = 0;
  };
  Parked& parked() noexcept { return parked_; }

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
  // Closes every connection still in service.
  void abandonAll() noexcept;
  // No deadline, no waiter and no paused accepting, the usual case, is
  // decided inline.
  int nextTimeoutMs() const noexcept {
    if (timersHead_ == nullptr && storageWaiters_.empty() && !crowdLeft_ && !acceptPaused_) {
      return parked_.count == 0 ? -1 : parkedWaitMs;
    }
    return nextDeadlineMs();
  }
  // Gives every parked workspace back to the pool.
  void releaseParked() noexcept;
  int nextDeadlineMs() const noexcept;
  void expireDeadlines() noexcept;
  void retryStorageWaiters();
  // After the wake-up descriptor rang: wakes the connections whose body
  // blocks the writer thread has written, and has the storage waiters tried
  // again (a writer block may have come back).
  void takeWrites();
  void settleAfterCrowd() noexcept;

  static constexpr auto storageRetry = std::chrono::milliseconds(50);

  static constexpr std::size_t maxFreeWorkspaces = 256;
  // How long a loop with parked workspaces and nothing else to wait for
  // waits before it gives them back.
  static constexpr int parkedWaitMs = 200;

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
  // Where the body writer thread reports the blocks it wrote for this
  // loop's connections; it rings wakeFd_, as stop() does.
  WriteCompletions writes_{wakeFd_};
  std::vector<FileBody*> written_;
  std::atomic<bool> stopping_{false};
  Parked parked_;
  std::vector<Connection*> storageWaiters_;
  std::vector<Connection*> retrying_;
  std::uint64_t releasesSeen_ = 0;
  // Workspaces were freed because the pool was full: once the loop has
  // freed none for a while, the pool shrinks and free memory goes back.
  bool crowdLeft_ = false;
  std::chrono::steady_clock::time_point lastFreed_{};
  std::chrono::steady_clock::time_point lastStorageRetry_{};
  // While accepting pauses after running out of resources: when it resumes.
  std::chrono::steady_clock::time_point acceptResumes_{};
  bool acceptPaused_ = false;
  // Each written by one thread only: given_ by the accepting task, ended_ by
  // this loop.
  std::atomic<std::size_t> given_{0};
  std::atomic<std::size_t> ended_{0};
};

}  // namespace web
