// The chunk decoder on its own: each case is the bytes after a request head
// that announced a chunked body, how the stream goes on after them, and what
// the decoder makes of it. Every case runs whole, split at every index, byte
// by byte, and byte by byte with "nothing now" between the bytes; each of
// those once with every byte handed to the decoder and once with chunk data
// put into the body directly, as the reader does with long chunks. Each
// piece lies right before an unreadable page, so reading past it crashes.
#include "web/request/ChunkDecoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ReadTrace.hpp"
#include "support/ScriptedSource.hpp"
#include "web/request/Quote.hpp"

namespace {

using request_testing::GuardedBlock;
using testing_support::arrive;
using testing_support::ScriptStep;
using Status = web::ChunkDecoder::Status;

// What comes after the case's bytes.
enum class Then : unsigned char {
  nothing,  // no more yet: the decoder waits
  eof,      // the end of the stream
  reset,    // a read fails
  timeout,  // a read fails with a time-out
};

// Default limit for every case that leaves `limit` alone; it equals hex 400000, so a chunk-size
// line of "400000" is the largest single chunk these cases accept.
constexpr std::uint64_t bodyLimit = 4194304;

// One case: `input` is the whole stream after the head, `then` decides what decodePieces does once
// every piece has been fed, and `expected` is compared as one string with the outcome it builds.
struct ChunkCase {
  const char* name;
  std::string input;
  Then then;
  // `body "<decoded bytes>" | ` followed by one of: `trailers "<the bytes
  // left for the trailer section>"`, `too large`, `<Kind>: <text>` for a
  // failure, `quiet close`, or `needMore` / `dataPending <n>` when the
  // decoder still waits.
  std::string expected;
  // Passed to streamEnded; the cases show it turns an end of stream between chunks into
  // "MalformedRequest: EOF" instead of a quiet close.
  bool afterContinue = false;
  // Body limit handed to the decoder's constructor; the cases that add sizes across chunks set it
  // to 10.
  std::uint64_t limit = bodyLimit;
};

// Gives the `<Kind>: <text>` shape of the expected strings, from the kind's name and the error
// text.
std::string describeFailure(const web::RequestReadError& e) {
  return std::string(request_testing::kindName(e.kind)) + ": " + std::string(e.error.text());
}

// Feeds the pieces to a decoder the way a reader does and describes the
// outcome; `broken` names the first contract the decoder did not keep.
std::string decodePieces(const ChunkCase& c, const std::vector<ScriptStep>& steps, bool direct, std::string& broken) {
  // Each piece is copied so that it ends exactly at the end of the guarded block, so any read
  // beyond the piece touches the unreadable page.
  GuardedBlock block;
  web::ChunkDecoder decoder(c.limit);
  std::string body;
  std::string out;
  // The outcome always starts with the body gathered so far, so a failure or "too large" still
  // shows the bytes decoded before it.
  const auto outcome = [&](const std::string& what) {
    out = "body ";
    web::appendQuoted(out, body);
    return out + " | " + what;
  };

  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != ScriptStep::Kind::data) continue;
    const std::string& piece = steps[i].bytes;
    // A piece bigger than the block cannot sit right before the unreadable page, so it counts as a
    // broken contract instead of being run.
    if (piece.size() > GuardedBlock::size) {
      broken = "a piece larger than the guarded block";
      return {};
    }
    // For a 5-byte piece, p is block.data() + size - 5, and the piece's last byte is the last
    // readable byte.
    char* p = block.data() + GuardedBlock::size - piece.size();
    std::memcpy(p, piece.data(), piece.size());
    std::size_t left = piece.size();

    // This mimics a reader that copies chunk data itself. While the decoder waits for data, the
    // test takes up to dataLeft() bytes and reports them with dataPlaced, so decode never sees
    // them. With dataLeft 28 and a 3-byte piece, n is 3 and 25 remain.
    if (direct && decoder.status() == Status::dataPending) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(decoder.dataLeft(), left));
      body.append(p, n);
      decoder.dataPlaced(n);
      p += n;
      left -= n;
    }
    // One decode call may stop at a boundary inside the piece, so the loop keeps going until every
    // byte is consumed or a final status returns.
    while (left > 0) {
      const web::ChunkDecoder::Result r = decoder.decode(p, left);
      // These checks hold decode to its contract: it consumes no more than it was given, and any
      // data span lies inside the consumed bytes and ends where they end.
      if (r.consumed > left) {
        broken = "consumed more than it was given";
        return {};
      }
      if (!r.data.empty() && r.data.data() + r.data.size() != p + r.consumed) {
        broken = "the data span does not end where the consumed bytes do";
        return {};
      }
      if (r.data.data() != nullptr && r.data.data() < p) {
        broken = "the data span starts before the input";
        return {};
      }
      body.append(r.data);
      p += r.consumed;
      left -= r.consumed;
      switch (r.status) {
        // Everything after the last chunk's size line belongs to the caller: the rest of this
        // piece plus the bytes of every later step, e.g. "\r\n" after "0\r\n".
        case Status::trailers: {
          std::string rest(p, left);
          for (std::size_t j = i + 1; j < steps.size(); ++j) rest += steps[j].bytes;
          std::string what = "trailers ";
          web::appendQuoted(what, rest);
          // status() must keep saying trailers after decode returned it; the outcome is still
          // returned so that the mismatch is reported alongside it.
          if (decoder.status() != Status::trailers) broken = "the trailers are forgotten";
          return outcome(what);
        }
        case Status::tooLarge:
          return outcome("too large");
        case Status::failed:
          // Framing faults found by decode are always reported as MalformedRequest, carrying the
          // text of the decoder's stored error.
          return outcome(describeFailure({web::ReadErrorKind::MalformedRequest, decoder.takeError()}));
        case Status::needMore:
        case Status::dataPending:
          // A waiting status with bytes still left must have consumed some of them, or the loop
          // would call decode on the same bytes forever.
          if (r.consumed == 0) {
            broken = "no progress";
            return {};
          }
          // For the waiting states, what decode returned and what status() reports afterwards must
          // agree.
          if (r.status != decoder.status()) {
            broken = "status() differs from what decode() gave";
            return {};
          }
          break;
      }
    }
  }

  // Left default for eof. Reset and timeout fill it with a network error whose flag marks a
  // time-out, which shows up as NetworkFailure or NetworkTimeout in the expected strings.
  web::Error failure;
  switch (c.then) {
    case Then::nothing:
      // dataPending also reports how many data bytes the open chunk still needs, e.g. 28 for
      // "1f\r\nabc" (0x1f is 31, minus the 3 bytes given).
      if (decoder.status() == Status::dataPending) return outcome("dataPending " + std::to_string(decoder.dataLeft()));
      return outcome(decoder.status() == Status::needMore ? "needMore" : "unexpected status");
    case Then::eof:
      break;
    case Then::reset:
      failure = web::Error::network("read: connection reset by peer", false);
      break;
    case Then::timeout:
      failure = web::Error::network("read: i/o timeout", true);
      break;
  }
  // With every byte fed, the decoder judges the end of the stream by its current position and
  // gives either a quiet close or an error.
  const web::ChunkDecoder::Ending e = decoder.streamEnded(failure, c.afterContinue);
  return outcome(e.quietClose ? "quiet close" : describeFailure(e.error));
}

// Runs the case in every arrival, handing chunk data over both ways; reports
// the first that differs.
void grind(const ChunkCase& c) {
  // v.arrival and v.n select one way that arrive splits the input; both go into the failure
  // message, so that split can be reproduced.
  for (const request_testing::ArrivalVariant& v : request_testing::everyArrival(c.input.size())) {
    for (const bool direct : {false, true}) {
      std::string broken;
      const std::string got = decodePieces(c, arrive(c.input, v.arrival, v.n), direct, broken);
      // A case fails on a wrong outcome, and also on a broken contract even when the outcome is
      // right. Only the first failing arrival is reported per case, to keep the log short.
      if (got != c.expected || !broken.empty()) {
        ADD_FAILURE() << c.name << " (arrival " << static_cast<int>(v.arrival) << ", at " << v.n
                      << (direct ? ", data placed directly" : "") << ")\n  got:      " << got
                      << "\n  expected: " << c.expected << (broken.empty() ? "" : "\n  broken:   " + broken);
        return;
      }
    }
  }
}

void grindAll(const std::vector<ChunkCase>& cases) {
  for (const ChunkCase& c : cases) grind(c);
}

// Hex sizes are read in either case and with leading zeros, an extension is skipped up to CR LF
// even when it holds a bare LF, and trailers are reported as soon as the last chunk's line ends,
// even with no more bytes yet.
TEST(ChunkDecoder, DecodesBodies) {
  grindAll({
      {"chunks with extensions and either case of hex",
       "5\r\nhello\r\n6;name=value\r\n world\r\na\r\n0123456789\r\nA; x\r\nABCDEFGHIJ\r\n000\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       Then::eof, R"(body "hello world0123456789ABCDEFGHIJ" | trailers "\r\nGET / HTTP/1.1\r\n\r\n")"},
      {"trailer section left to the caller", "1\r\nx\r\n0\r\nX-Check: 1\r\n\r\n", Then::eof,
       R"(body "x" | trailers "X-Check: 1\r\n\r\n")"},
      {"only the last chunk", "0\r\n\r\n", Then::eof, R"(body "" | trailers "\r\n")"},
      {"last chunk with an extension", "0;last=yes\r\n", Then::nothing, R"(body "" | trailers "")"},
      {"fifteen digits", "00000000000000F\r\n0123456789abcde\r\n0\r\n", Then::nothing,
       R"(body "0123456789abcde" | trailers "")"},
      {"lower- and upper-case hex digits", "aB\r\n" + std::string(0xab, 'z') + "\r\n0\r\n", Then::nothing,
       "body \"" + std::string(0xab, 'z') + "\" | trailers \"\""},
      {"extension holding a line feed and a semicolon", "3;a=\"x\ny\";b\r\nabc\r\n0\r\n", Then::nothing,
       R"(body "abc" | trailers "")"},
      {"a line feed alone does not end a chunk-size line", "2\nxy\r\nab\r\n0\r\n", Then::nothing,
       R"(body "ab" | trailers "")"},
      {"data holding CR LF and digits", "7\r\n\r\n0\r\n\r\n\r\n0\r\n", Then::nothing,
       R"(body "\r\n0\r\n\r\n" | trailers "")"},
      {"data bytes of every kind", std::string("4\r\n\0\xff\r\x80\r\n0\r\n", 12), Then::nothing,
       R"(body "\x00\xff\r\x80" | trailers "")"},
  });
}

// A size line must start with a hex digit, hold at most fifteen digits and end in CR LF; a
// sixteenth digit is refused as soon as it arrives. Chunk data must be followed by exactly CR LF.
TEST(ChunkDecoder, RefusesMalformedFraming) {
  grindAll({
      {"no hex digit", "x\r\n", Then::eof, R"(body "" | MalformedRequest: empty hex number)"},
      {"empty chunk-size line", "\r\n", Then::eof, R"(body "" | MalformedRequest: empty hex number)"},
      {"extension without a size", ";ext\r\n", Then::eof, R"(body "" | MalformedRequest: empty hex number)"},
      {"sign before the size", "-1\r\n", Then::eof, R"(body "" | MalformedRequest: empty hex number)"},
      {"space before the size", " 5\r\n", Then::eof, R"(body "" | MalformedRequest: empty hex number)"},
      {"no hex digit after a chunk", "1\r\nx\r\ng\r\n", Then::eof, R"(body "x" | MalformedRequest: empty hex number)"},
      {"sixteen hex digits", "000000000000000a\r\n", Then::eof, R"(body "" | MalformedRequest: too large hex number)"},
      {"sixteenth digit refused before the line ends", "FFFFFFFFFFFFFFFF", Then::nothing,
       R"(body "" | MalformedRequest: too large hex number)"},
      {"no line feed after the carriage return", "5\rX", Then::eof,
       R"(body "" | MalformedRequest: unexpected char 'X' at the end of chunk size. Expected '\n')"},
      {"carriage return twice", "5\r\r\n", Then::eof,
       R"(body "" | MalformedRequest: unexpected char '\r' at the end of chunk size. Expected '\n')"},
      {"non-ASCII byte after the carriage return", "5\r\xe9", Then::eof,
       "body \"\" | MalformedRequest: unexpected char '\xc3\xa9' at the end of chunk size. Expected '\\n'"},
      {"control byte after the carriage return", "5\r\x85", Then::eof,
       R"(body "" | MalformedRequest: unexpected char '\u0085' at the end of chunk size. Expected '\n')"},
      {"data not followed by CR LF", "5\r\nhelloXY", Then::eof,
       R"(body "hello" | MalformedRequest: cannot find crlf at the end of chunk)"},
      {"data followed by CR and something else", "5\r\nhello\rX", Then::eof,
       R"(body "hello" | MalformedRequest: cannot find crlf at the end of chunk)"},
      {"data followed by LF CR", "5\r\nhello\n\r0\r\n", Then::eof,
       R"(body "hello" | MalformedRequest: cannot find crlf at the end of chunk)"},
      {"data followed by LF alone", "5\r\nhello\n0\r\n", Then::eof,
       R"(body "hello" | MalformedRequest: cannot find crlf at the end of chunk)"},
  });
}

// The limit applies to the sum of chunk sizes and is checked when a size line ends, before its
// data arrives. With limit 10, 5 + 6 = 11 is refused with only "hello" kept.
TEST(ChunkDecoder, KeepsTheBodyWithinTheLimit) {
  grindAll({
      {"one chunk of exactly the limit", "400000\r\n", Then::nothing, R"(body "" | dataPending 4194304)"},
      {"one chunk one byte above the limit", "400001\r\n", Then::nothing, R"(body "" | too large)"},
      {"fifteen digits far above the limit", "FFFFFFFFFFFFFFF\r\n", Then::nothing, R"(body "" | too large)"},
      {"above the limit refused before its data", "400001\r\nabc", Then::eof, R"(body "" | too large)"},
      {"chunks that reach the limit exactly", "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", Then::eof,
       R"(body "helloworld" | trailers "\r\n")", false, 10},
      {"chunks that pass the limit by one", "5\r\nhello\r\n6\r\nworld!\r\n0\r\n\r\n", Then::eof,
       R"(body "hello" | too large)", false, 10},
      {"the last chunk counts nothing", "a\r\n0123456789\r\n0\r\n", Then::nothing,
       R"(body "0123456789" | trailers "")", false, 10},
  });
}

// An end is quiet only between chunks and only without afterContinue. Inside a size line, the
// error names the missing CR or LF and carries the cause; in or right after data, a plain end is
// "unexpected EOF", while network failures keep their own kind.
TEST(ChunkDecoder, AnswersTheEndOfTheStreamByWhereItCame) {
  grindAll({
      {"end before the first chunk", "", Then::eof, R"(body "" | quiet close)"},
      {"end before the first chunk after the interim answer", "", Then::eof, R"(body "" | MalformedRequest: EOF)", true},
      {"end before a later chunk", "5\r\nhello\r\n", Then::eof, R"(body "hello" | quiet close)"},
      {"end before a later chunk after the interim answer", "5\r\nhello\r\n", Then::eof,
       R"(body "hello" | MalformedRequest: EOF)", true},
      {"failure before the first chunk", "", Then::reset, R"(body "" | NetworkFailure: read: connection reset by peer)"},
      {"time-out before a later chunk", "1\r\nx\r\n", Then::timeout, R"(body "x" | NetworkTimeout: read: i/o timeout)",
       true},
      {"end among the digits", "5", Then::eof,
       "body \"\" | MalformedRequest: cannot read '\r' char at the end of chunk size: EOF"},
      {"failure among the digits", "1a", Then::reset,
       "body \"\" | MalformedRequest: cannot read '\r' char at the end of chunk size: read: connection reset by peer"},
      {"end inside an extension", "5;ext", Then::eof,
       "body \"\" | MalformedRequest: cannot read '\r' char at the end of chunk size: EOF"},
      {"time-out inside an extension", "5;ext\n", Then::timeout,
       "body \"\" | MalformedRequest: cannot read '\r' char at the end of chunk size: read: i/o timeout"},
      {"end after the carriage return", "5\r", Then::eof,
       R"(body "" | MalformedRequest: cannot read '\n' char at the end of chunk size: EOF)"},
      {"time-out after the carriage return", "5;x\r", Then::timeout,
       R"(body "" | MalformedRequest: cannot read '\n' char at the end of chunk size: read: i/o timeout)"},
      {"end right after the chunk-size line", "5\r\n", Then::eof, R"(body "" | MalformedRequest: unexpected EOF)"},
      {"end inside the data", "5\r\nhel", Then::eof, R"(body "hel" | MalformedRequest: unexpected EOF)"},
      {"failure inside the data", "5\r\nhel", Then::timeout, R"(body "hel" | NetworkTimeout: read: i/o timeout)"},
      {"end right after the data", "5\r\nhello", Then::eof, R"(body "hello" | MalformedRequest: unexpected EOF)"},
      {"end between the data and its line feed", "5\r\nhello\r", Then::eof,
       R"(body "hello" | MalformedRequest: unexpected EOF)"},
      {"end after a wrong byte behind the data", "5\r\nhelloX", Then::eof,
       R"(body "hello" | MalformedRequest: unexpected EOF)"},
      {"failure between the data and its line feed", "5\r\nhello\r", Then::reset,
       R"(body "hello" | NetworkFailure: read: connection reset by peer)"},
  });
}

// dataPending is reported only while data bytes of the open chunk are still due; inside a size
// line, or at the CR LF that follows data, the decoder says needMore.
TEST(ChunkDecoder, WaitsWhereTheBytesStop) {
  grindAll({
      {"nothing yet", "", Then::nothing, R"(body "" | needMore)"},
      {"among the digits", "1f", Then::nothing, R"(body "" | needMore)"},
      {"inside the data", "1f\r\nabc", Then::nothing, R"(body "abc" | dataPending 28)"},
      {"after the data", "3\r\nabc", Then::nothing, R"(body "abc" | needMore)"},
      {"between chunks", "3\r\nabc\r\n", Then::nothing, R"(body "abc" | needMore)"},
  });
}

// After "10\r\n" the chunk wants 16 bytes. dataPlaced counts them down, and reaching zero turns
// the status to needMore, so the trailing CR LF and the last chunk go through decode.
TEST(ChunkDecoder, CountsDataPlacedDirectly) {
  web::ChunkDecoder decoder(bodyLimit);
  const std::string_view line = "10\r\n";
  web::ChunkDecoder::Result r = decoder.decode(line.data(), line.size());
  EXPECT_EQ(r.status, Status::dataPending);
  EXPECT_EQ(r.consumed, line.size());
  EXPECT_EQ(decoder.dataLeft(), 16u);
  decoder.dataPlaced(10);
  EXPECT_EQ(decoder.dataLeft(), 6u);
  decoder.dataPlaced(6);
  EXPECT_EQ(decoder.dataLeft(), 0u);
  EXPECT_EQ(decoder.status(), Status::needMore);
  const std::string_view rest = "\r\n0\r\n";
  r = decoder.decode(rest.data(), rest.size());
  EXPECT_EQ(r.status, Status::trailers);
  EXPECT_EQ(r.consumed, rest.size());
  EXPECT_TRUE(r.data.empty());
}

}  // namespace
