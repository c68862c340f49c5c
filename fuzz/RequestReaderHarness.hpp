#pragma once

// Drives the request reader over arbitrary bytes the way a kept-alive
// connection does, and checks what must hold whatever the bytes are. Shared
// by the libFuzzer target and the test that replays the corpus.
//
// Input: byte 0 picks how the bytes arrive (piece size), byte 1 holds flags
// (see Flags), the rest is what the client sends. The same bytes are read a
// second time, whole, and both readings must agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/ScriptedSource.hpp"
#include "web/base/CharClass.hpp"
#include "web/request/RequestReader.hpp"

namespace fuzzing {

enum Flags : std::uint8_t {
  laterRequest = 1 << 0,  // the connection has served a request already
  endsInFailure = 1 << 1,  // the stream fails instead of ending
  failureTimesOut = 1 << 2,
  blocksBetweenPieces = 1 << 3,  // "nothing now" after every piece
  triesWithoutWaiting = 1 << 4,  // a head is first tried on buffered bytes alone
  smallBodyLimit = 1 << 5,       // a 100-byte body limit
  rawMultipart = 1 << 6,         // multipart forms are not read on arrival
};

struct RunOptions {
  std::size_t piece = SIZE_MAX;
  bool blocks = false;
  bool tryWithoutWaiting = false;
};

// What one reading of the bytes gave, request by request, in a form that
// must not depend on how the bytes arrived.
struct Run {
  std::vector<std::string> outcomes;
  std::string broken;  // the first invariant that did not hold
};

inline bool isCanonical(std::string_view name) {
  std::string canonical;
  web::chars::canonicalHeaderName(name, canonical);
  return canonical == name;
}

inline bool within(std::string_view v, std::string_view range) {
  const std::less<const char*> before;
  return !before(v.data(), range.data()) && !before(range.data() + range.size(), v.data() + v.size());
}

// Where the views of a request may point: the buffer's block, the request's
// own storage or body, or the reader's fixed texts.
inline std::string checkViews(web::IncomingRequest& req, std::string_view block) {
  std::string broken;
  req.forEachView([&](std::string_view& v) {
    if (v.empty() || !broken.empty()) return;
    if (within(v, block) || within(v, req.storage) || within(v, req.body) || v == "HTTP/1.0" || v == "chunked") return;
    broken = "a view points outside the buffer, storage and body";
  });
  return broken;
}

// A request's outcome without the parts that may differ by arrival: the
// number of bytes an error text counts, and the quoted bytes.
inline std::string stableText(const web::ReadOutcome& o) {
  std::string s = std::to_string(static_cast<int>(o.status));
  if (o.status != web::ReadStatus::failed) return s;
  s += "/" + std::to_string(static_cast<int>(o.error.kind)) + "/";
  std::string_view text = o.error.error.text();
  constexpr std::string_view prefix = "error when reading request headers: ";
  const std::string_view cause = text.substr(0, prefix.size()) == prefix ? text.substr(prefix.size()) : std::string_view();
  if (cause.starts_with("cannot find http request method in ") || cause.starts_with("requestURI cannot be empty in ")) {
    return s + "request line";
  }
  text = text.substr(0, text.find(". Buffer size="));
  if (o.error.kind == web::ReadErrorKind::MalformedRequest || o.error.kind == web::ReadErrorKind::BodyTooLarge) s += text;
  return s;
}

inline std::string describeDone(const web::IncomingRequest& req) {
  std::string s = "done ";
  s.append(req.method).append(" ").append(req.target).append(" ").append(req.protocol);
  s += req.closeMark ? " close" : "";
  s.append(" host=").append(req.host).append(" type=").append(req.contentType);
  s += " framing=" + std::to_string(static_cast<int>(req.framing)) + " length=" + std::to_string(req.contentLength);
  for (const web::HeaderField& h : req.headers) s.append(" [").append(h.name).append(":").append(h.value).append("]");
  s += " body=" + std::to_string(std::hash<std::string>()(req.body));
  s += " form=" + std::to_string(req.form.size());
  return s;
}

inline Run readAll(std::string_view bytes, std::uint8_t flags, const RunOptions& options) {
  Run run;
  web::ReaderSettings settings;
  if ((flags & smallBodyLimit) != 0) settings.requestBodyLimit = 100;
  settings.preParseMultipartForms = (flags & rawMultipart) == 0;
  // The bytes in pieces, then the end of the stream or a failure.
  using testing_support::Arrival;
  using testing_support::ScriptStep;
  const ScriptStep last = (flags & endsInFailure) != 0
                              ? ScriptStep::failure("read: scripted failure", (flags & failureTimesOut) != 0)
                              : ScriptStep::end();
  testing_support::ScriptedSource src(
      options.piece == SIZE_MAX ? testing_support::arrive(bytes, Arrival::whole)
                                    : testing_support::arrive(bytes, options.blocks ? Arrival::piecesThenBlock
                                                                                    : Arrival::pieces,
                                                              options.piece),
      last);
  std::vector<char> block(4096);
  web::ReadBuffer buf(block.data(), block.size());
  web::IncomingRequest req;
  web::RequestReader reader(settings);
  const std::string_view blockView(block.data(), block.size());
  // Every call either makes progress or reports wouldBlock once per piece;
  // more calls than this mean the reader is stuck.
  const std::size_t maxCalls = 8 * bytes.size() + 64;
  std::size_t calls = 0;
  bool first = (flags & laterRequest) == 0;

  const auto fail = [&run](std::string what) {
    if (run.broken.empty()) run.broken = std::move(what);
  };
  const auto settle = [&](auto call) {
    web::ReadOutcome o;
    do {
      o = call();
      if (++calls > maxCalls) {
        fail("no progress");
        break;
      }
      if (buf.size() > buf.capacity()) fail("more buffered than the buffer holds");
    } while (o.status == web::ReadStatus::wouldBlock);
    return o;
  };

  for (int i = 0; i < 32 && run.broken.empty(); ++i) {
    web::ReadOutcome head{web::ReadStatus::incomplete, {}};
    if (options.tryWithoutWaiting && !buf.empty()) {
      const char* before = buf.data();
      const std::size_t size = buf.size();
      head = reader.readRequestHead(src, buf, req, first, false);
      if (head.status == web::ReadStatus::wouldBlock) fail("wouldBlock without waiting");
      if (head.status == web::ReadStatus::incomplete && (buf.data() != before || buf.size() != size)) {
        fail("an incomplete head consumed bytes");
      }
    }
    if (head.status == web::ReadStatus::incomplete) {
      head = settle([&] { return reader.readRequestHead(src, buf, req, first, true); });
    }
    if (head.status == web::ReadStatus::incomplete) fail("incomplete while waiting");
    if (head.status != web::ReadStatus::done) {
      if (head.status == web::ReadStatus::failed && head.error.error.text().empty()) fail("failure without a text");
      run.outcomes.push_back(stableText(head));
      break;
    }
    if (req.method.empty()) fail("a head without a method");
    for (const web::HeaderField& h : req.headers) {
      if (!isCanonical(h.name)) fail("a header name not in canonical case");
    }
    const bool afterContinue = req.expectsContinue();
    const web::ReadOutcome body = settle([&] { return reader.readRequestBody(src, buf, req, afterContinue); });
    if (body.status == web::ReadStatus::incomplete) fail("incomplete body");
    if (static_cast<std::int64_t>(req.body.size()) > settings.requestBodyLimit) fail("a body above the limit");
    if (std::string v = checkViews(req, blockView); !v.empty()) fail(v);
    if (body.status != web::ReadStatus::done) {
      if (body.status == web::ReadStatus::failed && body.error.error.text().empty()) fail("failure without a text");
      run.outcomes.push_back(stableText(body));
      break;
    }
    run.outcomes.push_back(describeDone(req));
    if (req.closeMark) break;
    first = false;
    req.clear();
    reader.reset();
  }
  if (src.emptyReads() != 0) fail("a read with no room");
  if (src.delivered() > bytes.size()) fail("more delivered than sent");
  return run;
}

// Reads the input in the way its first bytes choose and whole; returns the
// first broken invariant, or an empty text.
inline std::string checkRequestReader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return {};
  const std::uint8_t pick = data[0];
  const std::uint8_t flags = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  RunOptions chosen;
  chosen.piece = pick < 0xC0 ? 1 + pick % 48 : pick < 0xF0 ? std::size_t{64} << ((pick - 0xC0) % 8) : SIZE_MAX;
  chosen.blocks = (flags & blocksBetweenPieces) != 0;
  chosen.tryWithoutWaiting = (flags & triesWithoutWaiting) != 0;

  const Run a = readAll(bytes, flags, chosen);
  if (!a.broken.empty()) return a.broken;
  const Run b = readAll(bytes, flags, RunOptions{});
  if (!b.broken.empty()) return b.broken + " (whole)";
  if (a.outcomes != b.outcomes) {
    std::string s = "the outcome depends on how the bytes arrive:";
    for (std::size_t i = 0; i < std::max(a.outcomes.size(), b.outcomes.size()); ++i) {
      s += "\n  " + (i < a.outcomes.size() ? a.outcomes[i] : "-") + "\n  " + (i < b.outcomes.size() ? b.outcomes[i] : "-");
    }
    return s;
  }
  return {};
}

}  // namespace fuzzing
