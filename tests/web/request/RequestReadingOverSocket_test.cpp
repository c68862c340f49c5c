// What a client hears when the reader refuses its request, over a real
// loopback connection to an in-process server: the exact answer, then the
// close. (Heads above the buffer and bodies above the limit are in the
// hostile corpus.)
#include <gtest/gtest.h>

#include <thread>

#include "support/TestClient.hpp"
#include "support/TestServer.hpp"

namespace {

using testing_support::greetingAnswer;
using testing_support::maskDate;
using testing_support::TestClient;
using testing_support::TestServer;

std::string closingAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct SocketCase {
  const char* name;
  std::string request;
  bool shutsDown;  // the client ends its sending side after the request
  std::string answer;
};

TEST(RequestReadingOverSocket, AnswersRefusedRequestsExactlyAndCloses) {
  TestServer server;
  const SocketCase cases[] = {
      {"method alone", "GET\r\n\r\n", false,
       closingAnswer("400 Bad Request",
                     R"(error when reading request headers: cannot find http request method in "GET\r\n\r\n". Buffer size=7, contents: "GET\r\n\r\n")")},
      {"line without a colon, then the end of the stream", "GET /api HTTP/1.1\r\nnocolon\r\n\r\n", true,
       closingAnswer("400 Bad Request",
                     R"(error when reading request headers: EOF. Buffer size=30, contents: "GET /api HTTP/1.1\r\nnocolon\r\n\r\n")")},
      {"short body", "POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, closingAnswer("400 Bad Request", "unexpected EOF")},
      {"forbidden trailer",
       "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nContent-Type: text/plain\r\n\r\n", false,
       closingAnswer("400 Bad Request",
                     R"(error when reading request headers: forbidden trailer key "Content-Type". Buffer size=28, contents: "Content-Type: text/plain\r\n\r\n")")},
  };
  for (const SocketCase& c : cases) {
    TestClient client(server.port());
    client.send(c.request);
    if (c.shutsDown) {
      // The end of the stream comes after the server has read the request
      // (see EndOfStreamThatArrivesWithTheRequest below).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client.shutdownWrite();
    }
    EXPECT_EQ(maskDate(client.readUntilClose()), c.answer) << c.name;
  }
}

TEST(RequestReadingOverSocket, EndOfStreamThatArrivesWithTheRequest) {
  // When the request and the end of the stream are both waiting before the
  // server's first read, that read is short, and the end of the stream
  // raises no further readiness event: the reader's next read must still
  // see it.
  TestServer server;
  TestClient client(server.port());
  client.send("GET /api HTTP/1.1\r\nnocolon\r\n\r\n");
  client.shutdownWrite();
  EXPECT_EQ(maskDate(client.readUntilClose()),
            closingAnswer("400 Bad Request",
                          R"(error when reading request headers: EOF. Buffer size=30, contents: "GET /api HTTP/1.1\r\nnocolon\r\n\r\n")"));
}

TEST(RequestReadingOverSocket, ServesAbsoluteFormTargetsAndRequestsSplitAnywhere) {
  TestServer server;
  TestClient client(server.port());
  client.send("GET http://example.com/api HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  EXPECT_EQ(maskDate(client.readAnswers(1)), greetingAnswer);
  const std::string get = "GET /api HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t i = 1; i < get.size(); i += 7) {
    client.send(get.substr(0, i));
    client.send(get.substr(i));
    EXPECT_EQ(maskDate(client.readAnswers(1)), greetingAnswer) << "split at " << i;
  }
}

TEST(RequestReadingOverSocket, ClosesQuietlyOnBlankLinesAndOnAChunkedBodyCutBeforeItsNextChunk) {
  TestServer server;
  {
    TestClient client(server.port());
    client.send("\r\n\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.shutdownWrite();
    EXPECT_EQ(client.readUntilClose(), "");
  }
  {
    TestClient client(server.port());
    client.send("POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.shutdownWrite();
    EXPECT_EQ(client.readUntilClose(), "");
  }
}

}  // namespace
