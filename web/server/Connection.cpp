#include "web/server/Connection.hpp"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/server/ConnectionServer.hpp"
#include "web/server/EventLoop.hpp"
#include "web/server/ResponseFramer.hpp"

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

// Awaits `poll()` returning something other than "would block": polled at
// once, then again on each readiness event of the connection.
template <class Poll>
struct Connection::Until final : PendingOperation {
  using Result = decltype(std::declval<Poll&>()());

  Until(Connection* connection, Poll poll) : c(connection), pollFn(std::move(poll)) {}

  Connection* c;
  Poll pollFn;
  Result result{};

  bool poll() override {
    result = pollFn();
    return !isWouldBlock(result);
  }
  static bool isWouldBlock(const ReadOutcome& o) noexcept { return o.status == ReadStatus::wouldBlock; }
  static bool isWouldBlock(FlushResult r) noexcept { return r == FlushResult::wouldBlock; }
  static bool isWouldBlock(bool done) noexcept { return !done; }

  bool await_ready() { return poll(); }
  void await_suspend(std::coroutine_handle<>) noexcept { c->pending_ = this; }
  Result await_resume() noexcept {
    c->pending_ = nullptr;
    return std::move(result);
  }
};

template <class Poll>
Connection::Until<Poll> Connection::until(Poll poll) {
  return Until<Poll>(this, std::move(poll));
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
  if (pending_ != nullptr && pending_->poll()) task_.resume();
}

void Connection::onDeadline() {
  timedOut_ = true;
  if (pending_ != nullptr && pending_->poll()) task_.resume();
}

void Connection::abandon() noexcept {
  if (task_) task_.destroy();
  if (ws_ != nullptr) {
    ws_->in.consume(ws_->in.size());
    ws_->out.markSent(ws_->out.size());
    loop_->releaseWorkspace(ws_);
  }
  ::close(fd_);
  loop_->server().connectionClosed();
  delete this;
}

ReadResult Connection::read(std::span<char> into) {
  if (!readReady_) return {ReadResult::Status::wouldBlock, 0, {}};
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n > 0) {
      // A short read drained the socket; the next arrival raises a new edge.
      // An end or reset already reported raises none, so it must be read.
      if (static_cast<std::size_t>(n) < into.size() && !peerEnded_) readReady_ = false;
      return {ReadResult::Status::data, static_cast<std::size_t>(n), {}};
    }
    if (n == 0) return {ReadResult::Status::endOfStream, 0, {}};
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

void Connection::releaseWorkspaceIfIdle() noexcept {
  if (ws_ != nullptr && ws_->in.empty() && ws_->out.empty()) {
    loop_->releaseWorkspace(ws_);
    ws_ = nullptr;
  }
}

Connection::FlushResult Connection::flushSome() noexcept {
  OutputBuffer& out = ws_->out;
  while (!out.empty()) {
    if (!writeReady_) return FlushResult::wouldBlock;
    iovec iov[2];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(out.pending(iov));
    const ssize_t n = msg.msg_iovlen == 1 ? ::send(fd_, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL)
                                          : ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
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

void Connection::close() noexcept {
  loop_->clearDeadline(*this);
  if (ws_ != nullptr) {
    ws_->in.consume(ws_->in.size());
    ws_->out.markSent(ws_->out.size());
    loop_->releaseWorkspace(ws_);
    ws_ = nullptr;
  }
  loop_->untrack(*this);
  ::close(fd_);
  loop_->server().connectionClosed();
  delete this;
}

// The connection's task, request after request: wait for a byte, read the
// head (flushing waiting answers first when it is not all here), read the
// body (after the interim answer when one is expected), dispatch, frame,
// flush. It ends by closing the connection, which frees the Connection.
ConnectionTask Connection::serve() {
  ConnectionServer& server = loop_->server();
  const ConnectionSettings& settings = server.settings();
  RequestHooks& hooks = server.hooks();
  bool linger = false;

  for (;;) {
    const bool first = requestCount_ == 0;

    // The head. While answers wait in the output buffer, first try the bytes
    // already here; if they hold no whole head, send the answers, then wait.
    ReadOutcome head{ReadStatus::incomplete, {}};
    if (ws_ != nullptr && !ws_->out.empty()) {
      head = ws_->reader.readRequestHead(*this, ws_->in, ws_->request, first, false);
      if (head.status == ReadStatus::incomplete && co_await until([this] { return flushSome(); }) != FlushResult::done) {
        break;
      }
    }
    if (head.status == ReadStatus::incomplete) {
      head = co_await until([this, first] {
        Workspace& w = workspace();
        ReadOutcome o = w.reader.readRequestHead(*this, w.in, w.request, first, true);
        if (o.status == ReadStatus::wouldBlock) releaseWorkspaceIfIdle();
        return o;
      });
    }
    Workspace& w = *ws_;
    ++requestCount_;

    // The body, unless the client waits for the interim answer first.
    ReadOutcome body{};
    const bool expectsContinue = head.status == ReadStatus::done && w.request.expectsContinue();
    if (head.status == ReadStatus::done && !expectsContinue) {
      body = co_await until([this, &w] { return w.reader.readRequestBody(*this, w.in, w.request, false); });
    }
    ReadOutcome& failure = head.status != ReadStatus::done ? head : body;
    if (failure.status == ReadStatus::quietClose) break;
    if (expectsContinue) {
      w.out.append(continueAnswer);
      if (co_await until([this] { return flushSome(); }) != FlushResult::done) break;
      body = co_await until([this, &w] { return w.reader.readRequestBody(*this, w.in, w.request, true); });
      if (body.status == ReadStatus::quietClose) break;
    }
    if (failure.status == ReadStatus::failed || body.status == ReadStatus::failed) {
      // answerReadFailure: the error answer goes after any answers still
      // waiting, and the connection closes.
      const RequestReadError& error = failure.status == ReadStatus::failed ? failure.error : body.error;
      hooks.onServerError(w.context, error);
      if (!settings.serverName.empty()) w.response.serverHeader = settings.serverName;
      w.response.closeConnection = true;
      frameResponse(w.response, w.out, settings.framing);
      co_await until([this] { return flushSome(); });
      linger = true;
      break;
    }

    const bool closeMark = w.request.closeMark;
    if (!settings.serverName.empty()) w.response.serverHeader = settings.serverName;
    hooks.dispatchRequest(w.context);
    if (w.request.method == "HEAD") w.response.omitBody = true;
    if (closeMark || !settings.keepAlive || w.response.closeConnection) {
      w.response.closeConnection = true;
    } else if (!w.request.isHttp11()) {
      w.response.setHeader("Connection", "keep-alive");
    }
    if (!settings.serverName.empty() && w.response.serverHeader.empty()) {
      w.response.serverHeader = settings.serverName;
    }
    frameResponse(w.response, w.out, settings.framing);

    // Answers wait while more requests are buffered, so that a burst leaves
    // in one write; a full output block is sent at once.
    const bool closing = w.response.closeConnection;
    if ((w.in.empty() || closing || w.out.room() == 0) &&
        co_await until([this] { return flushSome(); }) != FlushResult::done) {
      break;
    }
    if (closing) {
      linger = !w.in.empty();
      break;
    }
    w.request.clear();
    w.response.clear();
    w.context.clear();
    w.reader.reset();
  }

  if (linger && ::shutdown(fd_, SHUT_WR) == 0) {
    if (ws_ != nullptr) ws_->in.consume(ws_->in.size());
    releaseWorkspaceIfIdle();
    loop_->setDeadline(*this, lingerTime);
    co_await until([this] { return drainSome(); });
  }
  close();
}

}  // namespace web
