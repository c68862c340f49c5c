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

// Serves HTTP/1.1 connections: the caller's thread accepts, and one event
// loop per processor serves the accepted connections, each on a task of its
// own from hand-over to close.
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

  // Serves an accepted, non-blocking socket on one of the loops, which close
  // it in the end. Called on the accepting thread (or one thread standing in
  // for it, as in tests and fuzzing).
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
  void startLoops();

  ConnectionSettings settings_;
  RequestHooks* hooks_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::size_t nextLoop_ = 0;
  std::atomic<std::size_t> inService_{0};
};

}  // namespace web
