#include "web/server/Connection.hpp"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/server/ConnectionServer.hpp"
#include "web/server/EventLoop.hpp"
#include "web/server/ResponseFramer.hpp"
#include "web/server/SystemCalls.hpp"

namespace web {
namespace {

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
// Bounds of a lingering close.
constexpr auto lingerTime = std::chrono::seconds(2);
constexpr std::uint32_t lingerBytes = 1024 * 1024;

}  // namespace

Workspace::Workspace(const ConnectionSettings& settings)
    : storage(new char[settings.readBufferBytes + settings.writeBufferBytes]), reader(settings.reader) {
  in.attach(storage.get(), settings.readBufferBytes);
  out.attach(storage.get() + settings.readBufferBytes, settings.writeBufferBytes);
}

// The awaiter of perform(): ready at once when the step can be done now,
// otherwise the task sleeps until an event lets advance() finish it. It holds
// only the connection, so the task's frame stays small.
struct Connection::Perform {
  Connection* c;
  bool await_ready() {
    if (c->knownToWait_) {
      c->knownToWait_ = false;
      return false;
    }
    return c->advance();
  }
  void await_suspend(std::coroutine_handle<>) noexcept {
    if (c->watched_) return;
    // A connection that started where it was accepted is registered the
    // first time it waits (the registration reports what is ready by then).
    // One the loop cannot watch would never wake: it ends here, task and
    // all, and nothing below may touch this awaiter.
    Connection* conn = c;
    if (conn->loop_->watch(*conn)) {
      conn->watched_ = true;
      return;
    }
    conn->loop_->clearDeadline(*conn);
    conn->loop_->untrack(*conn);
    conn->abandon();
  }
  void await_resume() noexcept { c->step_ = Step::none; }
};

Connection::Perform Connection::perform(Step step) noexcept {
  step_ = step;
  return {this};
}

bool Connection::advance() {
  switch (step_) {
    case Step::readHead: {
      if (parked_) unpark();
      // With nothing buffered and no readiness since the last short read,
      // the reader could only be told "try again".
      if (!readReady_ && (ws_ == nullptr || ws_->in.empty())) {
        parkWorkspaceIfIdle();
        return false;
      }
      Workspace& w = workspace();
      w.outcome = w.reader.readRequestHead(*this, w.in, w.request, requestCount_ == 0, true);
      if (w.outcome.status != ReadStatus::wouldBlock) return true;
      // Nothing buffered and nothing to send: an idle connection keeps no
      // buffers while it waits.
      parkWorkspaceIfIdle();
      return false;
    }
    case Step::readBody:
      ws_->outcome = ws_->reader.readRequestBody(*this, ws_->in, ws_->request, afterContinue_);
      if (ws_->outcome.status == ReadStatus::waitForStorage) {
        // Nothing more is read until storage frees: the client is held back
        // by its full socket, and nothing of its body is lost.
        if (!waitingForStorage_) {
          waitingForStorage_ = true;
          loop_->waitForStorage(*this);
        }
        return false;
      }
      if (waitingForStorage_) {
        waitingForStorage_ = false;
        loop_->stopWaitingForStorage(*this);
      }
      if (ws_->outcome.status == ReadStatus::waitForWriter) {
        // The loop hands this connection back once the writer thread has
        // the bytes on disk; until then its socket is not read.
        ws_->reader.notifyWhenWritten(this);
        return false;
      }
      return ws_->outcome.status != ReadStatus::wouldBlock;
    case Step::flush: {
      const FlushResult r = flushSome();
      writeFailed_ = r == FlushResult::failed;
      return r != FlushResult::wouldBlock;
    }
    case Step::drain:
      return drainSome();
    case Step::none:
      break;
  }
  return false;
}

void Connection::onEvents(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerEnded_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writeReady_ = true;
  if (!task_) {
    loop_->track(*this);
    task_ = serve().handle;
    task_.resume();
    return;
  }
  if (advance()) task_.resume();
}

void Connection::onDeadline() {
  timedOut_ = true;
  if (advance()) task_.resume();
}

bool Connection::retryStorage() {
  if (!advance()) return !waitingForStorage_;
  task_.resume();
  return true;
}

void Connection::abandon() noexcept {
  if (task_) task_.destroy();
  dropWorkspace();
  ::close(fd_);
  loop_->server().connectionClosed();
  delete this;
}

ReadResult Connection::read(std::span<char> into) {
  if (!readReady_) return {ReadResult::Status::wouldBlock, 0, {}};
  for (;;) {
    const ssize_t n = sys::receive(fd_, into.data(), into.size());
    if (n > 0) {
      // A short read drained the socket; the next arrival raises a new edge.
      // An end or reset already reported raises none, so it must be read.
      if (static_cast<std::size_t>(n) < into.size() && !peerEnded_) readReady_ = false;
      return {ReadResult::Status::data, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) {
      ended_ = true;
      return {ReadResult::Status::endOfStream, 0, {}};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readReady_ = false;
      return {ReadResult::Status::wouldBlock, 0, {}};
    }
    const int code = errno;
    return {ReadResult::Status::failure, 0, Error::network(std::strerror(code), code == ETIMEDOUT)};
  }
}

Workspace& Connection::workspace() {
  if (ws_ == nullptr) ws_ = loop_->acquireWorkspace();
  return *ws_;
}

inline void Connection::parkWorkspaceIfIdle() noexcept {
  if (ws_ == nullptr || !ws_->in.empty() || !ws_->out.empty()) return;
  EventLoop::Parked& list = loop_->parked();
  if (list.count != EventLoop::maxParked) {
    parkedSlot = list.count;
    list.slots[list.count++] = this;
    parked_ = true;
    return;
  }
  loop_->releaseWorkspace(ws_);
  ws_ = nullptr;
}

inline void Connection::unpark() noexcept {
  // The last one listed takes this one's place.
  EventLoop::Parked& list = loop_->parked();
  Connection* last = list.slots[--list.count];
  list.slots[parkedSlot] = last;
  last->parkedSlot = parkedSlot;
  parked_ = false;
}

void Connection::releaseParkedWorkspace() noexcept {
  unpark();
  loop_->releaseWorkspace(ws_);
  ws_ = nullptr;
}

Connection::FlushResult Connection::flushSome() noexcept {
  OutputBuffer& out = ws_->out;
  // The usual flush: all of it in the block, taken whole by the socket.
  if (writeReady_ && out.inBlockOnly() && !out.empty()) {
    const std::string_view bytes = out.blockPending();
    const ssize_t n = sys::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (static_cast<std::size_t>(n) == bytes.size()) {
      out.markBlockSent();
      return FlushResult::done;
    }
    if (n >= 0) {
      out.markSent(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writeReady_ = false;
      return FlushResult::wouldBlock;
    } else if (errno != EINTR) {
      return FlushResult::failed;
    }
  }
  while (!out.empty()) {
    if (!writeReady_) return FlushResult::wouldBlock;
    ssize_t n;
    if (out.inBlockOnly()) {
      const std::string_view bytes = out.blockPending();
      n = sys::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } else {
      iovec iov[2];
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(out.pending(iov));
      n = msg.msg_iovlen == 1 ? sys::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL)
                              : sys::sendMessage(fd_, &msg, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      out.markSent(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writeReady_ = false;
      return FlushResult::wouldBlock;
    }
    return FlushResult::failed;
  }
  return FlushResult::done;
}

bool Connection::drainSome() noexcept {
  char sink[4096];
  while (!timedOut_ && drained_ < lingerBytes) {
    if (!readReady_) return false;
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n > 0) {
      drained_ += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readReady_ = false;
      return false;
    }
    break;  // end of stream or failure
  }
  return true;
}

void Connection::dropWorkspace() noexcept {
  if (parked_) unpark();
  if (ws_ == nullptr) return;
  ws_->in.consume(ws_->in.size());
  ws_->out.markSent(ws_->out.size());
  // The request needs no clearing: the reader clears it when a head begins.
  ws_->response.clear();
  ws_->reader.reset();
  loop_->releaseWorkspace(ws_);
  ws_ = nullptr;
}

void Connection::close() noexcept {
  if (waitingForStorage_) loop_->stopWaitingForStorage(*this);
  loop_->clearDeadline(*this);
  dropWorkspace();
  loop_->untrack(*this);
  sys::close(fd_);
  loop_->server().connectionClosed();
  delete this;
}

// The connection's task, request after request: wait for a byte, read the
// head (flushing waiting answers first when it is not all here), read the
// body (after the interim answer when one is expected), dispatch, frame,
// flush. It ends by closing the connection, which frees the Connection.
ConnectionTask Connection::serve() {
  const ConnectionSettings& settings = loop_->server().settings();
  RequestHooks& hooks = loop_->server().hooks();
  bool answeredFailure = false;

  for (;;) {
    // The head. While answers wait in the output buffer, first try the bytes
    // already here; if they hold no whole head, send the answers, then wait.
    bool headRead = false;
    if (ws_ != nullptr && !ws_->out.empty()) {
      ws_->outcome = ws_->reader.readRequestHead(*this, ws_->in, ws_->request, requestCount_ == 0, false);
      headRead = ws_->outcome.status != ReadStatus::incomplete;
      if (!headRead) {
        co_await perform(Step::flush);
        if (writeFailed_) break;
      }
    }
    if (!headRead) {
      if (!readReady_ && ws_ != nullptr && ws_->in.empty()) {
        // Nothing is buffered and nothing has arrived since the last
        // short read: wait for readiness without asking the reader.
        parkWorkspaceIfIdle();
        knownToWait_ = true;
      }
      co_await perform(Step::readHead);
    }
    Workspace& w = *ws_;
    ++requestCount_;

    // The body, after the interim answer when the client waits for one.
    // Answers already made are sent before waiting for a body that has not
    // all arrived; a body that is all here keeps the burst together.
    if (w.outcome.status == ReadStatus::done) {
      afterContinue_ = w.request.expectsContinue();
      if (afterContinue_) {
        w.out.append(continueAnswer);
        co_await perform(Step::flush);
        if (writeFailed_) break;
      }
      w.outcome = w.reader.readRequestBody(*this, w.in, w.request, afterContinue_);
      if (w.outcome.status == ReadStatus::wouldBlock || w.outcome.status == ReadStatus::waitForStorage ||
          w.outcome.status == ReadStatus::waitForWriter) {
        if (!w.out.empty()) {
          co_await perform(Step::flush);
          if (writeFailed_) break;
        }
        co_await perform(Step::readBody);
      }
    }
    if (w.outcome.status == ReadStatus::quietClose) break;
    if (w.outcome.status == ReadStatus::failed) {
      answerReadFailure(w);
      answeredFailure = true;
      break;
    }

    const bool closeMark = w.request.closeMark;
    // Set before dispatch so that the handler sees it and may change it; an
    // answer left without one gets it from the framer.
    if (!settings.framing.serverName.empty()) w.response.serverHeader = settings.framing.serverName;
    hooks.dispatchRequest(w.request, w.response);
    w.reader.releaseBody(w.request);
    if (w.request.method == "HEAD") w.response.omitBody = true;
    if (closeMark || !settings.keepAlive || w.response.closeConnection) {
      w.response.closeConnection = true;
    } else if (!w.request.isHttp11()) {
      w.response.setHeader("Connection", "keep-alive");
    }
    frameResponse(w.response, w.out, settings.framing);

    // Answers wait while more requests are buffered, so that a burst leaves
    // in one write; a full output block is sent at once.
    const bool closing = w.response.closeConnection;
    if (closing) break;
    if (w.in.empty() || w.out.room() == 0) {
      // Tried here first: the usual flush is done at once.
      const FlushResult flushed = flushSome();
      if (flushed == FlushResult::wouldBlock) {
        co_await perform(Step::flush);
      } else {
        writeFailed_ = flushed == FlushResult::failed;
      }
      if (writeFailed_) break;
    }
    // The request is cleared by the reader when the next head begins.
    w.response.clear();
    w.reader.reset();
  }

  // However the connection ends, the answers to requests read whole go out
  // first; only a failed write loses them.
  if (ws_ != nullptr && !ws_->out.empty() && !writeFailed_) co_await perform(Step::flush);
  // Closing with unread bytes in the socket would reset the connection and
  // could destroy the answers on their way, so the close lingers unless the
  // stream has been read to its end: always after a failed read (the client
  // may still be sending), otherwise when bytes are buffered or the last read
  // filled its room.
  const bool linger = !writeFailed_ && !ended_ &&
                      (answeredFailure || readReady_ || (ws_ != nullptr && !ws_->in.empty()));
  if (linger && ::shutdown(fd_, SHUT_WR) == 0) {
    dropWorkspace();
    loop_->setDeadline(*this, lingerTime);
    co_await perform(Step::drain);
  }
  close();
}

void Connection::answerReadFailure(Workspace& w) {
  RequestHooks& hooks = loop_->server().hooks();
  const ConnectionSettings& settings = loop_->server().settings();
  hooks.onServerError(w.request, w.response, w.outcome.error);
  // Whatever the error responder wrote, a configured name wins.
  if (!settings.framing.serverName.empty()) w.response.serverHeader = settings.framing.serverName;
  w.response.closeConnection = true;
  frameResponse(w.response, w.out, settings.framing);
}

}  // namespace web
