#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "web/base/Error.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/request/RequestReader.hpp"
#include "web/server/Listener.hpp"
#include "web/server/Response.hpp"
#include "web/server/ResponseFramer.hpp"

namespace web {

class EventLoop;

// The connection server's settings, with the service's values as defaults.
// Time limits are not among them: the service sets none, so none is kept.
struct ConnectionSettings {
  std::size_t maxConcurrentConnections = 262144;
  std::size_t readBufferBytes = 4096;
  std::size_t writeBufferBytes = 4096;
  bool keepAlive = true;
  FramingSettings framing;  // with the server name
  ReaderSettings reader;
  unsigned eventLoops = 0;  // 0: one per processor this process may run on
};

// What the connection server calls for each request: the application's
// dispatch for a request read whole, and its error hook for a failed read
// (`request` then holds whatever part of it was read). Both leave their
// answer in `response` and run on the connection's loop thread; neither may
// keep a reference to the request or the response once it returns.
class RequestHooks {
 public:
  virtual void dispatchRequest(IncomingRequest& request, Response& response) = 0;
  virtual void onServerError(IncomingRequest& request, Response& response, const RequestReadError& failure) = 0;

 protected:
  ~RequestHooks() = default;
};

// Serves HTTP/1.1 connections with one event loop per processor, each
// connection on a task of its own from hand-over to close. The accepting
// task runs on the first loop, on the caller's thread: the connections it
// keeps for that loop start at once, and the others are handed to the loops
// on threads of their own in turn.
class ConnectionServer {
 public:
  ConnectionServer(ConnectionSettings settings, RequestHooks& hooks);
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;
  ~ConnectionServer();

  // Accepts connections until accepting fails for good. Returns no error
  // when the listener was shut down, otherwise the accept failure
  // ("accept tcp4 <address>: <description>").
  Error serveListener(Listener& listener);

  // What the accepting task does next.
  enum class AcceptStep : unsigned char { next, pause, end };
  // Accepts one connection, once the listener is readable, and serves or
  // refuses it; `home` is the loop the accepting task runs on. At `end`,
  // `failure` holds the accept failure, if accepting failed.
  AcceptStep acceptOne(Listener& listener, EventLoop& home, Error& failure) noexcept;

  // Serves an accepted, non-blocking socket on one of the loops, which close
  // it in the end. Called by one thread standing in for the accepting task,
  // as in tests and fuzzing.
  void handOver(int fd) noexcept;

  // Writes the 503 refusal to a connection beyond the limit and closes it.
  void refuseConnection(int fd) noexcept;

  // Connections handed to a loop and not yet closed.
  std::size_t connectionsInService() const noexcept { return inService_.load(std::memory_order_acquire); }

  // Stops the event loops and closes their connections (once serveListener
  // has returned). The service never stops; tests do.
  void stop() noexcept;

  const ConnectionSettings& settings() const noexcept { return settings_; }
  RequestHooks& hooks() const noexcept { return *hooks_; }
  // Called by a loop when one of its connections has closed.
  void connectionClosed() noexcept { inService_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  // Makes the loops; all run on threads of their own but a home loop, left
  // for the caller's thread.
  void startLoops(bool withHome);

  ConnectionSettings settings_;
  RequestHooks* hooks_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  EventLoop* home_ = nullptr;
  std::size_t nextLoop_ = 0;
  std::atomic<std::size_t> inService_{0};
};

}  // namespace web
