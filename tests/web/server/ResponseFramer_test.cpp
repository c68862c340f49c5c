/*
 * Checks web::frameResponse byte for byte. Each test fills a Response and frames it through the
 * local frame() helper into an OutputBuffer attached to a heap block. The helper then gathers the
 * pending block and spill through iovecs and masks the Date value. A table of cases pins status
 * lines, reasons, bodies and header order. Further tests cover the settings, spilling past the
 * block, the server name, and agreement between the path a 4096-byte block takes and the one a
 * 16-byte block forces. The date test republishes ServerDate with fixed stamps and puts the
 * clock's time back at its end.
 */
#include "web/server/ResponseFramer.hpp"

#include <gtest/gtest.h>
#include <ctime>
#include <memory>
#include <vector>

#include "support/TestClient.hpp"
#include "web/server/ServerDate.hpp"

namespace {

using web::Response;

// One row of the table: `prepare` changes a default Response, and `expected` is the whole framed
// answer, with the Date value written as <date> the way frame() masks it.
struct FramingCase {
  const char* name;
  void (*prepare)(Response&);
  const char* expected;  // Date masked
};

// Frames `r` into an output block of `capacity` bytes; returns every byte
// framed, block and spill, with the Date masked.
std::string frame(Response& r, web::FramingSettings settings = {}, std::size_t capacity = 4096) {
  auto block = std::make_unique<char[]>(capacity);
  web::OutputBuffer out;
  out.attach(block.get(), capacity);
  web::frameResponse(r, out, settings);
  // Room for two entries, the block and the spill; pending() reports how many of them hold bytes,
  // and they are appended in that order, so a spilled answer reads as one string.
  iovec iov[2];
  std::string bytes;
  for (int i = 0, n = out.pending(iov); i < n; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
  return testing_support::maskDate(bytes);
}

// Each row is run through frame() with default settings and a 4096-byte block by
// WritesEveryLineInItsPlace, and through Response::clear() by
// LeavesNothingOfTheLastAnswerInTheNext.
const FramingCase framingCases[] = {
    {"plain body gets the default type and its length",
     [](Response& r) { r.body = "Hello, Backend"; },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n"
     "Hello, Backend"},
    {"empty body declares 0 and no type",
     [](Response&) {},
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    {"HEAD declares the length it would have sent",
     [](Response& r) {
       // With omitBody the 14 bytes of body are still declared as Content-Length: 14, but none of
       // them is written after the head.
       r.body = "Hello, Backend";
       r.omitBody = true;
     },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n"},
    {"HEAD with an empty body declares nothing",
     [](Response& r) { r.omitBody = true; },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
    {"204 has neither body nor length",
     [](Response& r) {
       // Even a non-empty body is neither sent nor counted for 204, and no Content-Type line
       // appears.
       r.status = 204;
       r.body = "dropped";
     },
     "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
    {"304 has neither body nor length",
     [](Response& r) {
       r.status = 304;
       r.body = "dropped";
     },
     "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n"},
    {"1xx has neither body nor length",
     [](Response& r) {
       // 103 stands for the 1xx range; its body is dropped the same way as for 204 and 304.
       r.status = 103;
       r.body = "dropped";
     },
     "HTTP/1.1 103 Early Hints\r\nDate: <date>\r\n\r\n"},
    {"204 keeps a length the application set",
     [](Response& r) {
       r.status = 204;
       // A length set explicitly survives on a 204 and also brings the default Content-Type line
       // with it, although the body is empty.
       r.setHeader("content-length", "5");
     },
     "HTTP/1.1 204 No Content\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
    {"425 has no reason of its own",
     [](Response& r) { r.status = 425; },
     "HTTP/1.1 425 Unknown Status Code\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    {"599 has no reason of its own",
     [](Response& r) { r.status = 599; },
     "HTTP/1.1 599 Unknown Status Code\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    {"306 has no reason of its own",
     [](Response& r) { r.status = 306; },
     "HTTP/1.1 306 Unknown Status Code\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    {"a reason the application set wins",
     [](Response& r) {
       // The set reason is written verbatim in the status line in place of any built-in or
       // fallback text.
       r.status = 299;
       r.reason = "Fine";
     },
     "HTTP/1.1 299 Fine\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
    {"every header slot in its place",
     [](Response& r) {
       r.status = 405;
       r.body = "Method Not Allowed";
       // This CR LF value is replaced by the later X-TRACE call, so it never reaches the output;
       // the header keeps its first position among the extras and is written in canonical case as
       // X-Trace.
       r.setHeader("x-trace", "a\r\nb");
       r.setHeader("Content-Type", "text/plain; charset=utf-8");
       r.setHeader("server", "hb");
       r.setHeader("content-encoding", "identity");
       // Set-Cookie is not replaced: both a=1 and b=2 are written, each on its own line, after the
       // ordinary extra headers.
       r.setHeader("Set-Cookie", "a=1");
       r.setHeader("allow", "GET, HEAD");
       r.setHeader("X-TRACE", "c");
       r.setHeader("set-cookie", "b=2");
       // Only one Date line appears, no Transfer-Encoding line appears at all, and Connection:
       // close comes last in the head.
       r.setHeader("Date", "ignored");
       r.setHeader("Transfer-Encoding", "chunked");
       r.setHeader("Connection", "close");
     },
     "HTTP/1.1 405 Method Not Allowed\r\nServer: hb\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Content-Encoding: identity\r\nContent-Length: 18\r\nX-Trace: c\r\nAllow: GET, HEAD\r\nSet-Cookie: a=1\r\n"
     "Set-Cookie: b=2\r\nConnection: close\r\n\r\nMethod Not Allowed"},
    {"a Connection value other than close is an ordinary header",
     [](Response& r) {
       r.setHeader("Connection", "close");
       // The later lower-case call replaces close with keep-alive, which is then written as an
       // ordinary extra header after Content-Length.
       r.setHeader("connection", "keep-alive");
     },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    {"an invalid length is ignored",
     [](Response& r) {
       // -1 is not taken as a length: the output has no Content-Length line, as with HEAD and an
       // empty body.
       r.setHeader("Content-Length", "-1");
       r.omitBody = true;
     },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
    {"status 0 is written as 200",
     [](Response& r) {
       // Zero falls back to 200 in the status line, and the body is still framed with its length.
       r.status = 0;
       r.body = "x";
     },
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\nx"},
};

TEST(FrameResponse, WritesEveryLineInItsPlace) {
  for (const FramingCase& c : framingCases) {
    Response r;
    // Each row starts from a fresh Response, and the row's name is printed with any mismatch.
    c.prepare(r);
    EXPECT_EQ(frame(r), c.expected) << c.name;
  }
}

TEST(FrameResponse, LeavesOutWhatTheSettingsTurnOff) {
  Response r;
  r.body = "x";
  // Designated initializers turn off both the Date line and the default Content-Type; only the
  // length line stays in the head.
  EXPECT_EQ(frame(r, {.sendDateHeader = false, .sendDefaultContentType = false}),
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
}

TEST(FrameResponse, SpillsAnAnswerLargerThanTheBlockWithoutLosingBytes) {
  Response r;
  // 10000 bytes exceed the 4096-byte block, so part of the answer lands in the spill. The size
  // check shows that no byte is lost or doubled, and the suffix check shows that the body comes
  // last.
  r.body.assign(10000, 'b');
  const std::string bytes = frame(r);
  EXPECT_EQ(bytes.size(),
            std::string_view("HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: 10000\r\n\r\n")
                    .size() +
                10000);
  EXPECT_TRUE(bytes.ends_with(std::string(10000, 'b')));
}

TEST(ResponseFramer, TakesTheServerNameOfItsSettingsForAnAnswerWithoutOne) {
  web::FramingSettings named;
  named.serverName = "hb";
  Response plain;
  plain.body = "Hello, Backend";
  EXPECT_EQ(frame(plain, named),
            "HTTP/1.1 200 OK\r\nServer: hb\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 14\r\n\r\nHello, Backend");
  Response own;
  // A serverHeader on the Response takes the Server line over the settings' name, while the plain
  // answer above gets "hb" from the settings.
  own.serverHeader = "own";
  EXPECT_EQ(frame(own, named), "HTTP/1.1 200 OK\r\nServer: own\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// The answer of nearly every request is framed straight into the output
// block when it fits there, and by the general path otherwise; both must
// give the same bytes for every answer the direct way takes.
TEST(ResponseFramer, FramesEveryPlainAnswerAsTheGeneralPathDoes) {
  // Even the 3000-byte body fits the 4096-byte block together with its head, while every answer is
  // longer than 16 bytes, so each combination runs down both paths.
  const std::string bodies[] = {"", "Hello, Backend", std::string(1000, 'b'), std::string(3000, 'c')};
  for (const std::string& body : bodies) {
    // Status 0 is included because the framer writes it as 200, which must come out the same on
    // both paths.
    for (const int status : {0, 200}) {
      for (const bool omitBody : {false, true}) {
        for (const bool close : {false, true}) {
          SCOPED_TRACE(testing::Message() << "body " << body.size() << ", status " << status << ", omitted "
                                          << omitBody << ", close " << close);
          const auto make = [&] {
            Response r;
            r.status = status;
            r.body = body;
            r.omitBody = omitBody;
            r.closeConnection = close;
            return r;
          };
          Response direct = make();
          Response general = make();
          // A block too small for the plain head sends the same answer down
          // the general path, which spills what does not fit.
          const std::string viaBlock = frame(direct);
          const std::string viaGeneral = frame(general, {}, 16);
          EXPECT_EQ(viaBlock, viaGeneral);
          // The contentLength the Responses hold after framing must match between the paths too,
          // not only the bytes.
          EXPECT_EQ(direct.contentLength, general.contentLength);
        }
      }
    }
  }
}

// Frames `r` into a fresh block of 4096 bytes; returns the bytes unmasked.
std::string frameExactly(Response& r) {
  // Unlike frame(), this helper keeps the Date text, so the date test can read it and compare two
  // answers exactly.
  auto block = std::make_unique<char[]>(4096);
  web::OutputBuffer out;
  out.attach(block.get(), 4096);
  web::frameResponse(r, out, {});
  iovec iov[2];
  std::string bytes;
  for (int i = 0, n = out.pending(iov); i < n; ++i) bytes.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
  return bytes;
}

// A thread frames most answers by copying the bytes of the last one it
// framed; every answer, repeated or not, must come out as the general path
// frames it, whatever came before it.
TEST(ResponseFramer, FramesRepeatedAndAlternatingAnswersAsTheGeneralPathDoes) {
  // The bodies differ by one byte at the end or at the start, by their length, or around 64 bytes,
  // so an answer that kept any byte or length of the one before would stand out.
  const std::string bodies[] = {"",
                                "Hello, Backend",
                                "Hello, Backenc",
                                "Jello, Backend",
                                "Hello, Backend!",
                                "Hello",
                                "Hellp",
                                "12345678",
                                "12345679",
                                std::string(64, 'a'),
                                std::string(63, 'a') + "b",
                                "b" + std::string(63, 'a'),
                                std::string(65, 'a'),
                                std::string(200, 'z')};
  // `body` points into `bodies`, which outlives the vector of answers.
  struct Answer {
    const std::string* body;
    bool omitBody;
    bool close;
  };
  std::vector<Answer> answers;
  for (const std::string& body : bodies) {
    for (const bool omitBody : {false, true}) {
      for (const bool close : {false, true}) answers.push_back({&body, omitBody, close});
    }
  }
  const auto check = [](const Answer& a, const char* when) {
    SCOPED_TRACE(testing::Message() << when << ": body " << a.body->size() << " bytes \"" << a.body->substr(0, 16)
                                    << "\", omitted " << a.omitBody << ", close " << a.close);
    const auto make = [&] {
      Response r;
      r.body = *a.body;
      r.omitBody = a.omitBody;
      r.closeConnection = a.close;
      return r;
    };
    Response direct = make();
    Response general = make();
    // The default 4096-byte block takes the direct path, and the 16-byte block forces the general
    // one.
    EXPECT_EQ(frame(direct), frame(general, {}, 16));
    EXPECT_EQ(direct.contentLength, general.contentLength);
  };
  // Each answer twice in a row, then after every other answer.
  for (const Answer& a : answers) {
    check(a, "first");
    check(a, "again");
  }
  // The pairwise loop covers every ordered pair: 14 bodies times 4 flag combinations give 56
  // answers and 3136 pairs.
  for (const Answer& a : answers) {
    for (const Answer& b : answers) {
      check(a, "before another");
      check(b, "after another");
    }
  }
}

TEST(ResponseFramer, PutsANewDateTextIntoTheNextAnswerAtOnce) {
  const auto dateOf = [](const std::string& answer) {
    const std::size_t at = answer.find("Date: ");
    // Returns the ServerDate::size bytes after "Date: ", or an empty string when the answer has no
    // Date line.
    return at == std::string::npos ? std::string() : answer.substr(at + 6, web::ServerDate::size);
  };
  // Framed once with the clock's date, so the next answer could be a copy.
  Response first;
  first.body = "Hello, Backend";
  const std::string before = frameExactly(first);
  // ASSERT stops the test here if the first answer lacks a full date, since every later check
  // depends on it.
  ASSERT_EQ(dateOf(before).size(), web::ServerDate::size);
  // Each stamp is paired by index with the text the test expects ServerDate to publish for it.
  const std::time_t stamps[] = {784111777, 784111778, 1700000000};
  const std::string texts[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:38 GMT",
                               "Tue, 14 Nov 2023 22:13:20 GMT"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    // The refreshing thread may publish the clock's date in between; a
    // copy of an old answer would show the old date every time.
    bool seen = false;
    // An attempt counts only if the answer carries the published text and a second identical
    // answer repeats it byte for byte; up to five attempts allow for a refresh in between.
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
      web::ServerDate::publish(stamps[i]);
      Response r;
      r.body = "Hello, Backend";
      const std::string answer = frameExactly(r);
      seen = dateOf(answer) == texts[i];
      Response again;
      again.body = "Hello, Backend";
      seen = seen && frameExactly(again) == answer;
    }
    EXPECT_TRUE(seen);
  }
  // Publishes the clock's time again so later tests see a current date rather than the last fixed
  // stamp.
  web::ServerDate::publish(std::time(nullptr));
}

// Response::clear() as the next answer sees it: nothing of the last one,
// whatever that was.
TEST(ResponseClear, LeavesNothingOfTheLastAnswerInTheNext) {
  for (const FramingCase& c : framingCases) {
    SCOPED_TRACE(c.name);
    Response used;
    c.prepare(used);
    // contentLength and omitBody are set on top of each row, so clear() must reset them as well.
    used.contentLength = 7;
    used.omitBody = true;
    used.clear();
    Response fresh;
    EXPECT_EQ(frame(used), frame(fresh));
    // Both Responses are cleared again after being framed, so the second comparison starts each of
    // them from clear() rather than from what framing left on it.
    used.clear();
    fresh.clear();
    used.setBody("Hello, Backend");
    fresh.setBody("Hello, Backend");
    EXPECT_EQ(frame(used), frame(fresh));
  }
}

}  // namespace
