/*
 * Checks that an Application built from ServerSettings serves with those settings. The first test
 * starts a real listener on a free port, runs serve on a thread, sends requests with TestClient,
 * and compares answers with the Date masked before shutting down. The second checks which defaults
 * withDefaults fills in, and that it keeps given values while replacing invalid ones.
 */
#include "service/Application.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "service/Greeting.hpp"
#include "support/TestClient.hpp"

namespace {

using testing_support::maskDate;
using testing_support::TestClient;

// The Application hands its settings to the rooms that apply them: the
// server name to the framing, the body limit to the reader.
TEST(Application, ServesWithTheSettingsItWasCreatedWith) {
  service::ServerSettings settings;
  settings.printBanner = false;
  settings.serverName = "hb";
  settings.requestBodyLimit = 10;
  auto app = service::createApplication(settings);
  app->registerGet("/api", {service::greetingHandler});
  // Port 0 lets the system pick a free port, which app->port() reports. A false result from listen
  // means no error.
  ASSERT_FALSE(app->listen("127.0.0.1:0"));
  std::thread acceptor([&app] { EXPECT_FALSE(app->serve()); });

  TestClient c(app->port());
  c.send("GET /api HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswers(1)),
            "HTTP/1.1 200 OK\r\nServer: hb\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\n\r\nHello, Backend");
  TestClient large(app->port());
  // The declared length of 11 is over the limit of 10, so the request is refused from its headers
  // alone, with no body sent, and the connection is closed.
  large.send("POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(maskDate(large.readUntilClose()),
            "HTTP/1.1 413 Request Entity Too Large\r\nServer: hb\r\nDate: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
            "Request Entity Too Large");

  // shutdown makes serve return, with no error expected on the acceptor thread.
  app->shutdown();
  acceptor.join();
}

TEST(ServerSettings, FillsAbsentFieldsWithTheDefaults) {
  const service::ServerSettings s = service::ServerSettings{}.withDefaults();
  EXPECT_EQ(s.listenNetwork, "tcp4");
  EXPECT_EQ(s.requestBodyLimit, 4194304);
  EXPECT_EQ(s.maxConcurrentConnections, 262144);
  EXPECT_EQ(s.readBufferBytes, 4096);
  EXPECT_EQ(s.writeBufferBytes, 4096);
  EXPECT_EQ(s.allowedMethods,
            (std::vector<std::string>{"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}));
  service::ServerSettings given;
  given.requestBodyLimit = 5;
  // −1 counts as unset and is replaced by the default, while the 5 given above is kept.
  given.readBufferBytes = -1;
  const service::ServerSettings filled = given.withDefaults();
  EXPECT_EQ(filled.requestBodyLimit, 5);
  EXPECT_EQ(filled.readBufferBytes, 4096);
}

}  // namespace
