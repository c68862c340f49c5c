// The connection server as a client sees it, against an in-process server.
#include "web/server/ConnectionServer.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "support/TestClient.hpp"
#include "support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::greetingAnswer;
using testing_support::maskDate;
using testing_support::TestClient;
using testing_support::TestServer;

// The request most tests send; greetingAnswer from the support code is its expected answer, with
// the Date masked.
constexpr std::string_view getApi = "GET /api HTTP/1.1\r\nHost: x\r\n\r\n";
// The greeting in the form used when the server closes after answering: Connection: close follows
// Content-Length, and the body "Hello, Backend" is the 14 bytes it declares.
const std::string greetingClosing =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\nHello, Backend";

// Each test gets a fresh server with default settings, so no connection or limit carries over
// between tests.
class ConnectionServerTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(ConnectionServerTest, AnswersGetAndKeepsTheConnectionOpen) {
  TestClient c(server.port());
  for (int i = 0; i < 3; ++i) {
    c.send(getApi);
    EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer) << "request " << i;
  }
}

// Both requests are written before anything is read. The HEAD answer declares Content-Length 14
// but must carry no body, so the very next bytes must start the GET answer.
TEST_F(ConnectionServerTest, AnswersHeadWithTheHeadAloneThenTheNextRequest) {
  TestClient c(server.port());
  c.send("HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n");
  c.send(getApi);
  const std::string headAnswer =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n";
  EXPECT_EQ(maskDate(c.readAnswers(1, true)), headAnswer);
  EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
}

// closes says whether the server must end the connection after its single answer.
struct CloseCase {
  const char* name;
  std::string request;
  std::string answer;  // Date masked
  bool closes;
};

TEST_F(ConnectionServerTest, DecidesWhetherTheConnectionStaysOpen) {
  const std::string keepAliveAnswer =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n"
      "Connection: keep-alive\r\n\r\nHello, Backend";
  const CloseCase cases[] = {
      {"Connection: close", "GET /api HTTP/1.1\r\nConnection: close\r\n\r\n", greetingClosing, true},
      {"Connection: Close keeps it open", "GET /api HTTP/1.1\r\nConnection: Close\r\n\r\n",
       std::string(greetingAnswer), false},
      {"close among other tokens keeps it open", "GET /api HTTP/1.1\r\nConnection: close, te\r\n\r\n",
       std::string(greetingAnswer), false},
      {"the last Connection field decides", "GET /api HTTP/1.1\r\nConnection: close\r\nConnection: x\r\n\r\n",
       std::string(greetingAnswer), false},
      {"HTTP/1.0 closes", "GET /api HTTP/1.0\r\n\r\n", greetingClosing, true},
      {"HTTP/1.0 with keep-alive stays", "GET /api HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", keepAliveAnswer,
       false},
      {"HTTP/1.0 with a keep-alive token stays", "GET /api HTTP/1.0\r\nConnection: x, keep-alive\r\n\r\n",
       keepAliveAnswer, false},
      {"no protocol is HTTP/1.0", "GET /api\r\n\r\n", greetingClosing, true},
      {"lower-case protocol is not HTTP/1.1", "GET /api http/1.1\r\n\r\n", greetingClosing, true},
  };
  for (const CloseCase& k : cases) {
    TestClient c(server.port());
    c.send(k.request);
    EXPECT_EQ(maskDate(c.readAnswers(1)), k.answer) << k.name;
    // An expected close gets up to 2000 ms; a connection that must stay open is watched for only
    // 200 ms, so each kept case costs just that wait.
    EXPECT_EQ(c.closedWithin(k.closes ? 2000ms : 200ms), k.closes) << k.name;
  }
}

// The second request arrives in the same write right behind the close request; the stream must end
// after the closing greeting alone.
TEST_F(ConnectionServerTest, LeavesARequestBehindACloseUnanswered) {
  TestClient c(server.port());
  c.send("GET /api HTTP/1.1\r\nConnection: close\r\n\r\n" + std::string(getApi));
  EXPECT_EQ(maskDate(c.readUntilClose()), greetingClosing);
}

// Three blocks: an exact Expect: 100-continue on a GET gets the interim answer before the
// greeting, and on a POST it gets it before the body is sent. A value spelled 100-Continue gets no
// interim answer, and its two-byte body is consumed without disturbing the greeting.
TEST_F(ConnectionServerTest, SendsTheInterimAnswerWhenAskedExactly) {
  {
    TestClient c(server.port());
    c.send("GET /api HTTP/1.1\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(maskDate(c.readAnswers(2)), "HTTP/1.1 100 Continue\r\n\r\n" + std::string(greetingAnswer));
  }
  {
    TestClient c(server.port());
    c.send("POST /api HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // Not masked: the interim answer carries no Date.
    EXPECT_EQ(c.readAnswers(1), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    // A POST to /api is answered 405 once its five-byte body has arrived.
    EXPECT_TRUE(maskDate(c.readAnswers(1)).starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
  }
  {
    TestClient c(server.port());
    c.send("GET /api HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
  }
}

// The 50 ms pause after poll gives the whole reply time to arrive, and a single recv of up to 8192
// bytes must then hold all three answers back to back.
TEST_F(ConnectionServerTest, AnswersPipelinedRequestsInOneWrite) {
  TestClient c(server.port());
  c.send(std::string(getApi) + std::string(getApi) + std::string(getApi));
  // All three answers leave together, so the first read holds them all.
  pollfd p{c.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  std::this_thread::sleep_for(50ms);
  char buf[8192];
  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  const std::string want = std::string(greetingAnswer) + std::string(greetingAnswer) + std::string(greetingAnswer);
  EXPECT_EQ(maskDate(std::string(buf, static_cast<std::size_t>(n))), want);
}

// The valid request is answered first; the malformed head behind it then gets a 400 that closes
// the connection.
TEST_F(ConnectionServerTest, AnswersAValidRequestThenTheMalformedOneBehindIt) {
  TestClient c(server.port());
  c.send(std::string(getApi) + "GET\r\n\r\n");
  // The raw string keeps the backslashes, so the body shows the 7 bytes "GET", CR, LF, CR, LF in
  // escaped form: 3 + 4 = 7 is the reported buffer size.
  const std::string body =
      R"(error when reading request headers: cannot find http request method in "GET\r\n\r\n". Buffer size=7, contents: "GET\r\n\r\n")";
  EXPECT_EQ(maskDate(c.readUntilClose()),
            std::string(greetingAnswer) +
                "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The second head is cut after "Ho"; the first answer must leave now, or readAnswers would wait
// for the rest of a head the client only sends afterwards.
TEST_F(ConnectionServerTest, FlushesWaitingAnswersBeforeWaitingForTheRestOfAHead) {
  TestClient c(server.port());
  c.send(std::string(getApi) + "GET /api HTTP/1.1\r\nHo");
  EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
  c.send("st: x\r\n\r\n");
  EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
}

// An error answer that closes the connection, Date masked.
std::string closingError(std::string_view statusLine, std::string_view body) {
  // Header order matches the server's closing errors; for example a body of "Request Entity Too
  // Large" gives Content-Length: 24.
  return std::string(statusLine) + "\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// For example repeated("ab", 3) is "ababab", and n of 0 gives an empty string, which the cases use
// when no answer is expected.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A chunked POST head with no chunk data behind it.
const std::string chunkedPost = "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// An empty lastAnswer means the tail must get no answer at all.
struct EndingCase {
  const char* name;
  int gets;              // complete GET /api requests sent first
  std::string tail;      // what follows them in the same write
  bool endStream;        // the client then ends its stream
  std::string lastAnswer;  // the answer to the tail, if it gets one (Date masked)
};

// However a connection ends, the answers to the requests read whole before
// reach the client, in order, and then an orderly end of stream.
TEST_F(ConnectionServerTest, DeliversEveryWaitingAnswerBeforeTheConnectionEnds) {
  const std::string malformedBody =
      R"(error when reading request headers: cannot find http request method in "GET\r\n\r\n". Buffer size=7, contents: "GET\r\n\r\n")";
  // 4194305 is one more than 4 × 1024 × 1024. Cases with endStream false still close: by the runs
  // of line breaks, the close request, the malformed head or the oversized body.
  const EndingCase cases[] = {
      {"end of stream right before a chunk-size line", 1, chunkedPost, true, ""},
      {"several, then end of stream right before a chunk-size line", 3, chunkedPost, true, ""},
      {"only blank lines, then end of stream", 1, "\r\n\r\n", true, ""},
      {"several, only blank lines, then end of stream", 4, "\n", true, ""},
      {"several, then end of stream", 3, "", true, ""},
      {"the buffer filled with line breaks", 1, std::string(5000, '\n'), false, ""},
      {"several, the buffer filled with line breaks", 3, std::string(9000, '\n'), false, ""},
      {"a request that asks for the close", 2, "GET /api HTTP/1.1\r\nConnection: close\r\n\r\n" + std::string(getApi),
       false, greetingClosing},
      {"a malformed head", 3, "GET\r\n\r\n", false, closingError("HTTP/1.1 400 Bad Request", malformedBody)},
      {"a body over the limit", 1, "POST /api HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", false,
       closingError("HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large")},
      {"a body cut by the end of stream", 2, "POST /api HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
       closingError("HTTP/1.1 400 Bad Request", "unexpected EOF")},
  };
  // Each case expects gets greetings followed by lastAnswer, then an orderly end of stream rather
  // than a reset.
  for (const EndingCase& k : cases) {
    TestClient c(server.port());
    c.send(repeated(getApi, k.gets) + k.tail);
    if (k.endStream) c.shutdownWrite();
    EXPECT_EQ(maskDate(c.readUntilClose()), repeated(greetingAnswer, k.gets) + k.lastAnswer) << k.name;
    EXPECT_EQ(c.ending(), TestClient::Ending::endOfStream) << k.name;
  }
}

// interim is the answer expected before the body is sent, empty when none is.
struct BodyWaitCase {
  const char* name;
  std::string head;  // sent right behind a GET /api, with any part of the body
  std::string rest;  // sent once the GET's answer has arrived
  std::string interim;
};

// An answer never waits for a request that has not fully arrived: the GET's
// answer leaves before the server waits for the body behind it.
TEST_F(ConnectionServerTest, SendsWaitingAnswersBeforeWaitingForABody) {
  const std::string declared = "POST /api HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  const std::string continued = "POST /api HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  const BodyWaitCase cases[] = {
      {"declared, none of it here", declared, "hello", ""},
      {"declared, part of it here", declared + "he", "llo", ""},
      {"chunked, none of it here", chunkedPost, "5\r\nhello\r\n0\r\n\r\n", ""},
      {"chunked, inside a chunk", chunkedPost + "5\r\nhe", "llo\r\n0\r\n\r\n", ""},
      {"chunked, before the last chunk", chunkedPost + "5\r\nhello\r\n", "0\r\n\r\n", ""},
      {"after the interim answer", continued, "hello", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const BodyWaitCase& k : cases) {
    TestClient c(server.port());
    c.send(std::string(getApi) + k.head);
    // Two answers are awaited when an interim one is expected. If the server waited for the body
    // before writing, this read would run into its 2000 ms bound.
    EXPECT_EQ(maskDate(c.readAnswers(k.interim.empty() ? 1 : 2, false, 2000ms)), std::string(greetingAnswer) + k.interim) << k.name;
    c.send(k.rest);
    // The 405 is given only after the POST body has been read whole, so it shows the rest was
    // consumed as the body.
    EXPECT_TRUE(c.readAnswers(1).starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << k.name;
  }
}

// A connection closed while the client is still sending ends in an orderly
// end of stream after the whole answer, not in a reset that could destroy it.
TEST_F(ConnectionServerTest, LingersWhenClosingOnAClientStillSending) {
  // The second case closes after a 413 for a declared body one byte over 4194304.
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"after a request that asks for the close", "GET /api HTTP/1.1\r\nConnection: close\r\n\r\n", greetingClosing},
      {"after a failed read", "POST /api HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
       closingError("HTTP/1.1 413 Request Entity Too Large", "Request Entity Too Large")},
  };
  for (const auto& k : cases) {
    TestClient c(server.port());
    // More than a buffer's worth stays unread behind the request.
    const std::string trailing(256 * 1024, 'x');
    // The send runs on its own thread because it blocks once the socket buffers fill; its result
    // is ignored since the server closes before taking everything.
    std::thread writer([&] { ::send(c.fd(), (k.request + trailing).data(), k.request.size() + trailing.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(maskDate(c.readUntilClose(5000ms)), k.answer) << k.name;
    EXPECT_EQ(c.ending(), TestClient::Ending::endOfStream) << k.name;
    // Joined only after the read, so the blocked send can end once the connection has closed.
    writer.join();
  }
}

// Each of the 3000 '<' characters comes back escaped as "&lt;", so the body is 12 + 3000 × 4 =
// 12012 bytes; the same connection must then still serve a normal request.
TEST_F(ConnectionServerTest, DeliversAnAnswerLargerThanTheOutputBuffer) {
  TestClient c(server.port());
  const std::string path = "/" + std::string(3000, '<');
  c.send("GET " + path + " HTTP/1.1\r\n\r\n");
  const std::string answer = c.readAnswers(1);
  const std::string body = "Cannot GET /" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "&lt;";
    return s;
  }();
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer.substr(0, 200);
  c.send(getApi);
  EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
}

TEST_F(ConnectionServerTest, KeepsAnswersInOrderForAClientThatReadsLate) {
  TestClient c(server.port());
  std::string burst;
  constexpr int count = 3000;
  for (int i = 0; i < count; ++i) burst += (i % 2 == 0) ? std::string(getApi) : "GET /missing HTTP/1.1\r\n\r\n";
  // The burst is sent from another thread because the client reads nothing for 300 ms, leaving the
  // server with answers it cannot yet deliver.
  std::thread writer([&] { c.send(burst); });
  std::this_thread::sleep_for(300ms);
  const std::string all = c.readAnswers(count, false, 10000ms);
  writer.join();
  std::size_t at = 0;
  int seen = 0;
  for (; seen < count; ++seen) {
    const std::string_view want = seen % 2 == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    if (all.compare(at, want.size(), want) != 0) break;
    // Each answer is walked by skipping to its blank line and then past its body: 14 bytes for the
    // greeting, 19 for "Cannot GET /missing".
    const auto end = all.find("\r\n\r\n", at) + 4;
    at = end + (seen % 2 == 0 ? 14 : 19);
  }
  EXPECT_EQ(seen, count);
  // Ending exactly at the end of the received bytes means no answer was extra or cut short.
  EXPECT_EQ(at, all.size());
}

// Kept-alive connections that wait between requests may keep their buffers
// while the loop is busy, a few at a time; more of them than that, closed
// and ended while they wait, in every order, are all still served right.
TEST_F(ConnectionServerTest, ServesManyKeptAliveConnectionsInTurns) {
  // More connections than the few whose buffers may be kept between requests.
  constexpr int count = 24;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<TestClient>(server.port()));
  for (int round = 0; round < 4; ++round) {
    // Forwards, backwards, then every third one first.
    for (int k = 0; k < count; ++k) {
      // Round 2 visits 0, 3, …, 21, then 1, 4, …, 22, then 2, 5, …, 23; for example k = 8 gives 24
      // % 24 + 24 / 24 = 1. Rounds 0 and 3 go forwards.
      const int i = round == 1 ? count - 1 - k : round == 2 ? (k * 3) % count + (k * 3) / count : k;
      TestClient& c = *clients[static_cast<std::size_t>(i)];
      // Skips a client whose connection failed.
      if (!c.connected()) continue;
      c.send(getApi);
      EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer) << "round " << round << ", connection " << i;
    }
    // Some end while they wait: one by closing, one by ending its stream.
    clients[static_cast<std::size_t>(round * 5)].reset(new TestClient(server.port()));
    clients[static_cast<std::size_t>(round * 5 + 1)]->shutdownWrite();
    // After the client ends its stream, the server must close without sending a byte.
    EXPECT_EQ(clients[static_cast<std::size_t>(round * 5 + 1)]->readUntilClose(1000ms), "");
    clients[static_cast<std::size_t>(round * 5 + 1)].reset(new TestClient(server.port()));
    // A quiet moment, after which waiting connections give their buffers
    // back (whether or not it is long enough, every answer must be right).
    if (round == 1) std::this_thread::sleep_for(300ms);
  }
  // All at once: every connection has a request waiting.
  for (auto& c : clients) c->send(getApi);
  // Every request is sent before any answer is read, so all 24 connections are waiting at once.
  for (auto& c : clients) EXPECT_EQ(maskDate(c->readAnswers(1)), greetingAnswer);
}

// A client that ends its stream without sending gets an empty close, and the server still serves
// the next connection.
TEST_F(ConnectionServerTest, SaysNothingToAConnectionThatSendsNothing) {
  {
    TestClient c(server.port());
    c.shutdownWrite();
    EXPECT_EQ(c.readUntilClose(1000ms), "");
  }
  TestClient c(server.port());
  c.send(getApi);
  EXPECT_EQ(maskDate(c.readAnswers(1)), greetingAnswer);
}

// Sampling about every 20 ms for 2.2 s must cross at least one second boundary, giving at least
// two distinct texts but no more than four.
TEST_F(ConnectionServerTest, ChangesTheDateAtMostOncePerSecond) {
  TestClient c(server.port());
  std::vector<std::string> dates;
  const auto end = std::chrono::steady_clock::now() + 2200ms;
  while (std::chrono::steady_clock::now() < end) {
    c.send(getApi);
    const std::string a = c.readAnswers(1);
    // The 8 skips the bytes of "\r\nDate: ".
    const auto at = a.find("\r\nDate: ") + 8;
    dates.push_back(a.substr(at, a.find("\r\n", at) - at));
    std::this_thread::sleep_for(20ms);
  }
  std::set<std::string> distinct(dates.begin(), dates.end());
  EXPECT_GE(distinct.size(), 2u);
  EXPECT_LE(distinct.size(), 4u);
  for (const std::string& d : distinct) {
    // 29 characters is the fixed length of the IMF-fixdate format, which ends in " GMT".
    EXPECT_EQ(d.size(), 29u);
    EXPECT_TRUE(d.ends_with(" GMT")) << d;
  }
  // A text, once replaced, never comes back.
  for (std::size_t i = 1; i + 1 < dates.size(); ++i) {
    // When a new text first appears at i, the one before it must not recur anywhere from i onward.
    if (dates[i] != dates[i - 1]) {
      for (std::size_t j = i; j < dates.size(); ++j) EXPECT_NE(dates[j], dates[i - 1]);
    }
  }
}

// The writer offers up to 16 × 64 KiB behind the oversized head and stops at the first failed
// send; the 413 must still arrive whole.
TEST_F(ConnectionServerTest, DeliversTheErrorAnswerToAClientStillSending) {
  TestClient c(server.port());
  c.send("POST /api HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n");
  std::thread writer([&] {
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 16; ++i) {
      if (::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  const std::string answer = maskDate(c.readUntilClose(5000ms));
  writer.join();
  EXPECT_EQ(answer,
            "HTTP/1.1 413 Request Entity Too Large\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 24\r\nConnection: close\r\n\r\nRequest Entity Too Large");
}

// With a limit of 3, a fourth connection gets the fixed 503 unasked. After one held client is
// dropped, a new one is served.
TEST(ConnectionServerLimit, RefusesBeyondTheLimitAndServesAgainOnceOneCloses) {
  web::ConnectionSettings settings;
  settings.maxConcurrentConnections = 3;
  TestServer server(settings);
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TestClient>(server.port()));
    held.back()->send(getApi);
    EXPECT_EQ(maskDate(held.back()->readAnswers(1)), greetingAnswer);
  }
  {
    TestClient refused(server.port());
    const std::string body = "The connection cannot be served: the limit on concurrent connections is exceeded.";
    EXPECT_EQ(maskDate(refused.readUntilClose()),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nDate: <date>\r\nContent-Type: text/plain\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Waits up to 2 s for the count to drop; a timeout fails nothing here, but the next answer would
  // then show the refusal.
  while (server.server().connectionsInService() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  TestClient again(server.port());
  again.send(getApi);
  EXPECT_EQ(maskDate(again.readAnswers(1)), greetingAnswer);
}

}  // namespace
