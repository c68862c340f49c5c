#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <new>

#include "web/request/ByteSource.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/request/ReadBuffer.hpp"
#include "web/request/RequestReader.hpp"
#include "web/server/BlockCache.hpp"
#include "web/server/ConnectionTask.hpp"
#include "web/server/OutputBuffer.hpp"
#include "web/server/Response.hpp"

namespace web {

class EventLoop;
class ConnectionServer;
struct ConnectionSettings;

// Everything a connection needs while a request is under way: both buffers
// and the request and response objects. An idle connection with
// nothing buffered gives its workspace back to its loop, so an idle
// connection costs only the Connection itself and its task's frame. While
// its loop is busy, a connection that waits with nothing buffered may keep
// its workspace (a bounded number of them per loop), so that one whose next
// request comes at once does not give it back and take it again every time;
// they all go back once the loop has been quiet for a moment.
struct Workspace {
  explicit Workspace(const ConnectionSettings& settings);

  std::unique_ptr<char[]> storage;  // the read block, then the write block
  ReadBuffer in;
  OutputBuffer out;
  IncomingRequest request;
  Response response;
  RequestReader reader;
  ReadOutcome outcome;  // of the last head or body read
  Workspace* next = nullptr;  // the loop's free list
};

// One accepted connection. The accepting task makes it and registers it
// with a loop, or starts it at once on its own loop, where it is registered
// only when it first has to wait; from then on only that loop's thread
// touches it.
class Connection final : public ByteSource {
 public:
  Connection(int fd, EventLoop& loop, bool watched) noexcept : fd_(fd), loop_(&loop), watched_(watched) {}

  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return BlockCache<Connection>::take(size);
  }
  static void operator delete(void* block, std::size_t size) noexcept { BlockCache<Connection>::give(block, size); }

  // Starts the connection's task on the first readiness event, or resumes it
  // when the operation it waits on can go on.
  void onEvents(std::uint32_t events);
  // Ends a lingering close that ran out of time.
  void onDeadline();
  // Destroys the task of a connection still in service (loop shutdown).
  void abandon() noexcept;
  // Tries again a body that waited for storage or for the writer thread;
  // false when it still waits for storage.
  bool retryStorage();
  // Gives back the empty workspace the connection kept while it waited.
  void releaseParkedWorkspace() noexcept;

  ReadResult read(std::span<char> into) override;

  int fd() const noexcept { return fd_; }

  // Intrusive links owned by the loop.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  Connection* timerNext = nullptr;
  Connection* timerPrev = nullptr;
  std::chrono::steady_clock::time_point deadline{};
  std::uint8_t parkedSlot = 0;  // its place among the loop's parked connections

 private:
  enum class FlushResult : unsigned char { done, wouldBlock, failed };
  // What the task waits on; advance() tries it again on every event.
  enum class Step : unsigned char { none, readHead, readBody, flush, drain };
  struct Perform;

  ConnectionTask serve();
  // Starts `step`; the task goes on once advance() reports it done.
  Perform perform(Step step) noexcept;
  // Tries the current step; true when it is done (its result is in the
  // workspace's outcome, or writeFailed_ for a flush).
  bool advance();
  Workspace& workspace();
  // Keeps an empty workspace for the loop's next round, listed with the loop
  // (its request state is already clear then).
  void parkWorkspaceIfIdle() noexcept;
  void unpark() noexcept;
  // Gives the workspace back whatever it holds.
  void dropWorkspace() noexcept;
  // The answer to a request whose reading failed, after any answers waiting.
  void answerReadFailure(Workspace& w);
  FlushResult flushSome() noexcept;
  // Shuts the sending side, reads and discards for a bounded time and
  // amount, then closes: so that an answer reaches a client still sending.
  bool drainSome() noexcept;
  void close() noexcept;

  int fd_;
  EventLoop* loop_;
  Workspace* ws_ = nullptr;
  std::coroutine_handle<> task_;
  std::uint32_t requestCount_ = 0;
  std::uint32_t drained_ = 0;
  Step step_ = Step::none;
  bool afterContinue_ = false;  // the body follows the interim answer
  bool writeFailed_ = false;
  bool readReady_ = true;
  bool writeReady_ = true;
  bool peerEnded_ = false;  // the peer's end or reset has been reported
  bool ended_ = false;      // a read has returned the end of the stream
  bool timedOut_ = false;
  bool waitingForStorage_ = false;  // listed with the loop until storage frees
  bool parked_ = false;  // listed by the loop as waiting with an empty workspace
  // The next perform() waits without trying its step (one awaiter type, one
  // pointer in it, keeps the task's frame small).
  bool knownToWait_ = false;

  bool watched_;  // registered with the loop's epoll set
};

}  // namespace web
