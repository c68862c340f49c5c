#pragma once

#include <memory>
#include <thread>

#include "service/Application.hpp"
#include "service/Greeting.hpp"

namespace testing_support {

// An Application serving the greeting on an ephemeral loopback port, in this
// process, on a thread of its own; shut down when the object goes.
class TestServer {
 public:
  explicit TestServer(service::ServerSettings settings = quietSettings());
  ~TestServer();

  std::uint16_t port() const noexcept { return app_->port(); }
  service::Application& app() noexcept { return *app_; }

  static service::ServerSettings quietSettings() {
    service::ServerSettings s;
    s.printBanner = false;
    return s;
  }

 private:
  std::unique_ptr<service::Application> app_;
  std::thread acceptor_;
};

}  // namespace testing_support
