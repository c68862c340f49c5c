#include "support/TestServer.hpp"

#include <gtest/gtest.h>

namespace testing_support {

TestServer::TestServer(service::ServerSettings settings) : app_(service::createApplication(std::move(settings))) {
  app_->registerGet("/api", {service::greetingHandler});
  if (web::Error e = app_->listen("127.0.0.1:0")) {
    ADD_FAILURE() << e.text();
    return;
  }
  acceptor_ = std::thread([this] {
    if (web::Error e = app_->serve()) ADD_FAILURE() << e.text();
  });
}

TestServer::~TestServer() {
  app_->shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  app_.reset();
}

}  // namespace testing_support
