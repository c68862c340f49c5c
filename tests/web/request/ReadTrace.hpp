#pragma once

// Shared by the request tests: reads requests from a scripted source the way
// a connection does and describes each outcome on a line of its own.

#include <algorithm>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "support/ScriptedSource.hpp"
#include "web/request/Quote.hpp"
#include "web/request/RequestReader.hpp"

namespace request_testing {

inline const char* kindName(web::ReadErrorKind kind) {
  switch (kind) {
    case web::ReadErrorKind::HeaderBufferOverflow: return "HeaderBufferOverflow";
    case web::ReadErrorKind::NetworkTimeout: return "NetworkTimeout";
    case web::ReadErrorKind::NetworkFailure: return "NetworkFailure";
    case web::ReadErrorKind::BodyTooLarge: return "BodyTooLarge";
    case web::ReadErrorKind::MalformedRequest: return "MalformedRequest";
  }
  return "?";
}

// "METHOD target protocol", then only what differs from an empty request:
// close, host=, type=, agent=, length=N or chunked, [Name: value] per
// field, trailers=A,B, body= (quoted; its size alone when long), form=.
inline std::string describe(const web::IncomingRequest& req) {
  std::string s;
  s.append(req.method).append(" ").append(req.target).append(" ").append(req.protocol);
  if (req.closeMark) s += " close";
  if (!req.host.empty()) s.append(" host=").append(req.host);
  if (!req.contentType.empty()) s.append(" type=").append(req.contentType);
  if (!req.userAgent.empty()) s.append(" agent=").append(req.userAgent);
  if (req.framing == web::BodyFraming::chunked) s += " chunked";
  if (req.contentLength >= 0) s += " length=" + std::to_string(req.contentLength);
  for (const web::HeaderField& h : req.headers) s.append(" [").append(h.name).append(": ").append(h.value).append("]");
  if (!req.trailerNames.empty()) {
    s += " trailers=";
    for (std::size_t i = 0; i < req.trailerNames.size(); ++i) s.append(i ? "," : "").append(req.trailerNames[i]);
  }
  if (req.body.size() > 256) {
    s += " body=" + std::to_string(req.body.size()) + " bytes";
  } else if (!req.body.empty() && !req.hasForm) {
    s += " body=";
    web::appendQuoted(s, req.body);
  }
  if (req.hasForm) {
    s += " form=";
    for (std::size_t i = 0; i < req.form.size(); ++i) {
      const web::FormPart& p = req.form[i];
      s.append(i ? "," : "").append(p.name);
      if (p.isFile) s.append("(").append(p.fileName).append(";").append(p.contentType).append(")");
      s += ":";
      web::appendQuoted(s, p.data);
    }
  }
  return s;
}

inline std::string describe(const web::ReadOutcome& o) {
  switch (o.status) {
    case web::ReadStatus::done: return "done";
    case web::ReadStatus::incomplete: return "incomplete";
    case web::ReadStatus::wouldBlock: return "blocked";
    case web::ReadStatus::waitForStorage: return "waiting for storage";
    case web::ReadStatus::waitForWriter: return "waiting for the writer";
    case web::ReadStatus::quietClose: return "quiet close";
    case web::ReadStatus::failed: return std::string(kindName(o.error.kind)) + ": " + std::string(o.error.error.text());
  }
  return "?";
}

// A 4096-byte block that ends right before a page that cannot be read, so
// reading past the buffer crashes even without a sanitizer.
class GuardedBlock {
 public:
  static constexpr std::size_t size = 4096;

  GuardedBlock() {
    page_ = std::max<std::size_t>(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size);
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    ::mprotect(base_ + page_, page_, PROT_NONE);
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
  ~GuardedBlock() {
    if (base_ != nullptr) ::munmap(base_, 2 * page_);
  }

  char* data() noexcept { return base_ == nullptr ? fallback_.data() : base_ + page_ - size; }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
  std::vector<char> fallback_ = std::vector<char>(size);
};

// A reader as a connection holds one: its settings, a buffer of 4096 bytes
// (before an unreadable page) and the request it fills.
struct ReaderSetUp {
  ReaderSetUp() = default;
  explicit ReaderSetUp(const web::ReaderSettings& s) : settings(s) {}
  ReaderSetUp(const ReaderSetUp&) = delete;
  ReaderSetUp& operator=(const ReaderSetUp&) = delete;

  GuardedBlock block;
  web::ReadBuffer buf{block.data(), GuardedBlock::size};
  web::IncomingRequest req;
  web::ReaderSettings settings;
  web::RequestReader reader{settings};
};

// One way the bytes of a case arrive: how, and the split index.
struct ArrivalVariant {
  testing_support::Arrival arrival = testing_support::Arrival::whole;
  std::size_t n = 0;
};

// The ways every parser case runs: whole, byte by byte, byte by byte with
// "nothing now" between the bytes, and split at every index of its `size`
// bytes.
inline std::vector<ArrivalVariant> everyArrival(std::size_t size) {
  using testing_support::Arrival;
  std::vector<ArrivalVariant> variants = {{Arrival::whole, 0}, {Arrival::byteByByte, 0}, {Arrival::byteThenBlock, 0}};
  for (std::size_t i = 1; i < size; ++i) variants.push_back({Arrival::splitAt, i});
  return variants;
}

struct TraceOptions {
  bool firstRequest = true;
  std::size_t maxRequests = 6;
  web::ReaderSettings settings;
};

// Calls `read` until it gives something other than wouldBlock, or until the
// script is played and its last step blocks. A body waiting for the writer
// thread is read on once the writer is idle, as its loop would.
template <class Read>
web::ReadOutcome untilSettled(testing_support::ScriptedSource& src, Read read) {
  for (;;) {
    web::ReadOutcome o = read();
    if (o.status == web::ReadStatus::waitForWriter) {
      web::BodyStore::awaitWriter();
      continue;
    }
    if (o.status != web::ReadStatus::wouldBlock) return o;
    if (src.played() && src.lastBlocks()) return o;
  }
}

// Reads requests from `src` until one fails, the connection would close
// quietly, the script blocks for good or a request carries the close mark
// (the connection would close after it). One line per outcome.
inline std::string traceRequests(testing_support::ScriptedSource& src, const TraceOptions& options = {}) {
  ReaderSetUp r(options.settings);
  auto& [block, buf, req, settings, reader] = r;
  std::string out;
  bool first = options.firstRequest;
  for (std::size_t i = 0; i < options.maxRequests; ++i) {
    if (!out.empty()) out += "\n";
    const web::ReadOutcome head = untilSettled(src, [&] { return reader.readRequestHead(src, buf, req, first, true); });
    if (head.status != web::ReadStatus::done) {
      out += describe(head);
      break;
    }
    const bool afterContinue = req.expectsContinue();
    const web::ReadOutcome body =
        untilSettled(src, [&] { return reader.readRequestBody(src, buf, req, afterContinue); });
    if (body.status != web::ReadStatus::done) {
      out += describe(body);
      break;
    }
    out += describe(req);
    if (req.closeMark) break;
    first = false;
    req.clear();
    reader.reset();
  }
  return out;
}

}  // namespace request_testing
