// Bodies and the memory budget over real sockets: a body that finds neither
// budget nor temporary storage is not read further and not answered, while
// other connections are served; once budget is given back (from another
// thread, as another loop would), it is read on and answered in full. Bodies
// beyond the budget are served from temporary files; one whose block the
// writer thread has not written yet waits unanswered while others are
// served, and a server stopped meanwhile leaves the block to the writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "support/TestClient.hpp"
#include "web/request/BodyStore.hpp"
#include "web/server/ConnectionServer.hpp"
#include "web/server/Listener.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::maskDate;
using testing_support::TestClient;

constexpr std::size_t mib = 1024 * 1024;

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
  return s;
}

std::string tempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/var/tmp";
}

// Answers every request with the size of its body and a hash of its bytes.
class BodyEcho final : public web::RequestHooks {
 public:
  void dispatchRequest(web::IncomingRequest& request, web::Response& response) override {
    const std::string_view body = request.body;
    response.body = std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>()(body));
  }
  void onServerError(web::IncomingRequest&, web::Response& response, const web::RequestReadError& failure) override {
    response.status = 400;
    response.body = std::string(failure.error.text());
  }
};

std::string echoAnswer(std::string_view body) {
  const std::string text = std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>()(body));
  return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A connection server on an ephemeral loopback port with the given body
// storage, serving on its own thread until the object goes.
class StorageServer {
 public:
  explicit StorageServer(web::BodyStoreSettings storage) {
    web::ConnectionSettings settings;
    settings.reader.bodyStore = std::move(storage);
    settings.eventLoops = 2;
    server_ = std::make_unique<web::ConnectionServer>(settings, hooks_);
    EXPECT_FALSE(web::Listener::open("127.0.0.1:0", listener_));
    acceptor_ = std::thread([this] { (void)server_->serveListener(listener_); });
  }
  ~StorageServer() {
    listener_.shutdown();
    acceptor_.join();
    server_->stop();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  BodyEcho hooks_;
  web::Listener listener_;
  std::unique_ptr<web::ConnectionServer> server_;
  std::thread acceptor_;
};

std::string hexOf(std::size_t n) {
  char digits[17];
  const int length = std::snprintf(digits, sizeof digits, "%zx", n);
  return {digits, static_cast<std::size_t>(length)};
}

bool answersWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// `body` sent to POST /up declared and chunked.
std::vector<std::string> uploads(const std::string& body) {
  return {
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hexOf(body.size()) + "\r\n" + body +
          "\r\n0\r\n\r\n",
  };
}

// Sends `request` (whose body is `body`) on a connection of its own: it gets
// no answer while its body is held, other connections are served meanwhile,
// and once `free` lets it go it is answered in full and goes on.
void expectHeldUntilFreed(const StorageServer& server, const std::string& request, const std::string& body,
                          const std::function<void()>& free) {
  TestClient uploader(server.port());
  std::thread sending([&] { uploader.send(request); });
  EXPECT_FALSE(answersWithin(uploader.fd(), 300ms)) << "no answer while the body is held";

  TestClient other(server.port());
  for (int i = 0; i < 4; ++i) {
    other.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(maskDate(other.readAnswers(1)), echoAnswer("hello")) << "other connections are served meanwhile";
  }

  free();
  EXPECT_EQ(maskDate(uploader.readAnswers(1, false, 10s)), echoAnswer(body));
  sending.join();
  uploader.send("POST /again HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(maskDate(uploader.readAnswers(1)), echoAnswer("abc")) << "the connection goes on";
}

TEST(BodyStorage, ABodyWithoutStorageWaitsThenIsServedWhenBudgetFrees) {
  const std::string body = patterned(300000);
  for (const std::string& request : uploads(body)) {
    SCOPED_TRACE(request.substr(0, 60));
    web::BodyBudget budget(4 * mib);
    const web::BodyStoreSettings nowhere{&budget, "/nonexistent/hello-backend-test"};
    web::BodyStore holder(nowhere);
    holder.begin(4 * mib, true);
    ASSERT_EQ(holder.append("h", 1), web::BodyStore::Status::ok);
    StorageServer server(nowhere);

    expectHeldUntilFreed(server, request, body, [&] { holder.release(); });
  }
}

TEST(BodyStorage, BodiesBeyondTheBudgetAreServedFromTemporaryFiles) {
  web::BodyBudget budget(0);
  StorageServer server({&budget, tempDirectory()});
  const std::string body = patterned(4 * mib);
  TestClient declared(server.port());
  TestClient chunked(server.port());
  std::thread a([&] { declared.send("PUT /d HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + body); });
  std::thread b([&] {
    chunked.send("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" + body + "\r\n0\r\n\r\n");
  });
  EXPECT_EQ(maskDate(declared.readAnswers(1, false, 20s)), echoAnswer(body));
  EXPECT_EQ(maskDate(chunked.readAnswers(1, false, 20s)), echoAnswer(body));
  a.join();
  b.join();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(BodyStorage, AnUploadWaitingForTheWriterIsNotAnsweredWhileOthersAre) {
  web::BodyBudget budget(0);
  StorageServer server({&budget, tempDirectory()});
  const std::string body = patterned(300000);
  for (const std::string& request : uploads(body)) {
    SCOPED_TRACE(request.substr(0, 60));
    web::BodyStore::awaitWriter();
    web::BodyStore::pauseWriter(true);
    expectHeldUntilFreed(server, request, body, [] { web::BodyStore::pauseWriter(false); });
  }
}

TEST(BodyStorage, AServerStoppedWhileABlockIsQueuedLeavesItToTheWriter) {
  web::BodyBudget budget(0);
  // Small enough to fit the sockets' buffers whole while it waits.
  const std::string body = patterned(100000);
  web::BodyStore::awaitWriter();
  web::BodyStore::pauseWriter(true);
  {
    StorageServer server({&budget, tempDirectory()});
    TestClient uploader(server.port());
    uploader.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body);
    EXPECT_FALSE(answersWithin(uploader.fd(), 300ms));
  }
  web::BodyStore::pauseWriter(false);
  web::BodyStore::awaitWriter();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
