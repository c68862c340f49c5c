// Bodies larger than the in-memory size, read once with memory to spare and
// once with the memory budget spent, so that they go to a temporary file:
// the outcome, the body bytes and the parsed form are the same either way,
// however the bytes arrive. Without a temporary file the body waits, reads
// nothing more, and goes on once budget is given back. While the writer
// thread has not written its last block, a body in a file reads nothing
// more either; a failed write fails the request.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "ReadTrace.hpp"
#include "support/ScriptedSource.hpp"
#include "web/request/BodyStore.hpp"
#include "web/request/RequestReader.hpp"

namespace {

using testing_support::Arrival;
using testing_support::arrive;
using testing_support::ScriptedSource;
using testing_support::ScriptStep;

// Sizes the memory budgets below; 64 MiB is far above any body here.
constexpr std::size_t mib = 1024 * 1024;

// Letters from `first` onward, one of 26 per byte. The i / 253 term shifts the pattern every 253
// bytes, so a block moved by a multiple of 26 still differs. For example, index 0 gives 'a' and
// index 1 gives 'h'.
std::string patterned(std::size_t n, char first = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 7 + i / 253) % 26);
  return s;
}

// TMPDIR when it is set and non-empty, otherwise /var/tmp.
std::string tempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/var/tmp";
}

// Each chunk gets a hex size with an extension, and the last one may be shorter. 100000 bytes in
// 3000-byte chunks gives 33 full chunks and one of 1000, written "3e8;ext=1". The zero chunk is
// followed by one trailer field and the empty line.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\nX-Sum: 7\r\n\r\n";
}

// Content-Length always states the full size, but only `sent` bytes follow, so a smaller `sent`
// makes the stream end inside the body.
std::string declared(const std::string& body, std::size_t sent) {
  return "PUT /d HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, sent);
}

// Builds a small value part and then a file part. closed = false leaves out the closing delimiter,
// which gives the EOF error. Content-Length is computed from the body as built, so it always
// matches.
std::string form(const std::string& file, bool closed) {
  std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsmall\r\n"
                     "--B0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n";
  if (closed) body += "--B0und--\r\n";
  return "POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct BodyRead {
  std::string outcome;  // the request as ReadTrace describes it, or the failure
  std::string body;     // the raw body bytes
  std::string next;     // the request after it, if any
};

// Reads one head as the first request and then its body, and records the description and the raw
// body. It then clears the request and reads the next head as a later request, which shows whether
// the bytes after the body were left in place. budget->used() is recorded only when both pointers
// are given, while the request still holds its body.
BodyRead readWith(ScriptedSource& src, const web::ReaderSettings& settings, web::BodyBudget* budget = nullptr,
                  std::size_t* budgetWhileHeld = nullptr) {
  request_testing::ReaderSetUp r(settings);
  auto& [block, buf, req, readerSettings, reader] = r;
  BodyRead out;
  auto head = request_testing::untilSettled(src, [&] { return reader.readRequestHead(src, buf, req, true, true); });
  if (head.status != web::ReadStatus::done) {
    out.outcome = request_testing::describe(head);
    return out;
  }
  auto body = request_testing::untilSettled(src, [&] { return reader.readRequestBody(src, buf, req, false); });
  if (body.status != web::ReadStatus::done) {
    out.outcome = request_testing::describe(body);
    return out;
  }
  out.outcome = request_testing::describe(req);
  out.body = std::string(req.body);
  if (budget != nullptr && budgetWhileHeld != nullptr) *budgetWhileHeld = budget->used();
  // Clears the request and resets the reader before the next head, in the same order traceRequests
  // uses.
  req.clear();
  reader.reset();
  head = request_testing::untilSettled(src, [&] { return reader.readRequestHead(src, buf, req, false, true); });
  out.next = head.status == web::ReadStatus::done ? request_testing::describe(req) : request_testing::describe(head);
  return out;
}

struct StorageCase {
  const char* name;
  std::string input;
  std::string expectedBody;  // empty when reading fails
  std::string expectedOutcomeStart;
};

// Each case is first read whole with a 64 MiB budget, so the body stays in memory. Then six
// arrivals are read with a budget of 0, and each must give the same outcome, body and next
// request. Afterwards the budget must be back at 0, and a body that was read must have held none
// of it. The splits fall around 4 KiB and 64 KiB, and one case uses 70000-byte chunks.
TEST(RequestBodyStorage, BodiesInAFileReadAsBodiesInMemory) {
  const std::string raw = patterned(100000);
  const std::string file = patterned(90000, 'A');
  const std::vector<StorageCase> cases = {
      {"declared length over the in-memory size", declared(raw, raw.size()) + "GET /n HTTP/1.1\r\n\r\n", raw,
       "PUT /d HTTP/1.1 length=100000"},
      {"chunked, small chunks", chunked(raw, 3000) + "GET /n HTTP/1.1\r\n\r\n", raw, "POST /c HTTP/1.1 chunked"},
      {"chunked, chunks larger than a room", chunked(raw, 70000) + "GET /n HTTP/1.1\r\n\r\n", raw,
       "POST /c HTTP/1.1 chunked"},
      {"multipart form with a large file", form(file, true) + "GET /n HTTP/1.1\r\n\r\n", "",
       "POST /f HTTP/1.1 type=multipart/form-data; boundary=B0und"},
      {"multipart form without its closing line", form(file, false), "",
       "MalformedRequest: cannot read multipart/form-data body: multipart: NextPart: EOF"},
      {"declared length, the stream ends inside", declared(raw, 80000), "", "MalformedRequest: unexpected EOF"},
      {"chunked, the stream ends inside a chunk", chunked(raw, 70000).substr(0, 90000), "",
       "MalformedRequest: unexpected EOF"},
  };
  struct Variant {
    Arrival arrival;
    std::size_t n;
  };
  const Variant variants[] = {{Arrival::whole, 0},    {Arrival::pieces, 1000},   {Arrival::pieces, 4096},
                              {Arrival::pieces, 65536}, {Arrival::splitAt, 65600}, {Arrival::pieces, 70001}};
  for (const StorageCase& c : cases) {
    web::BodyBudget roomy(64 * mib);
    web::ReaderSettings inMemory;
    inMemory.bodyStore = {&roomy, tempDirectory()};
    ScriptedSource reference(arrive(c.input, Arrival::whole), ScriptStep::end());
    const BodyRead expected = readWith(reference, inMemory);
    ASSERT_EQ(expected.outcome.substr(0, c.expectedOutcomeStart.size()), c.expectedOutcomeStart) << c.name;
    // Form and failing cases expect an empty body, and this check then accepts any reference body.
    // Form bodies are still compared across the arrivals through the outcome, which describes the
    // parts.
    EXPECT_TRUE(expected.body == c.expectedBody || c.expectedBody.empty()) << c.name;

    for (const Variant& v : variants) {
      SCOPED_TRACE(testing::Message() << c.name << ", arrival " << static_cast<int>(v.arrival) << " " << v.n);
      web::BodyBudget spent(0);
      web::ReaderSettings inFile;
      inFile.bodyStore = {&spent, tempDirectory()};
      ScriptedSource src(arrive(c.input, v.arrival, v.n), ScriptStep::end());
      // Starts at 1, so the check below fails if readWith never writes it.
      std::size_t heldInMemory = 1;
      const BodyRead got = readWith(src, inFile, &spent, &heldInMemory);
      EXPECT_EQ(got.outcome, expected.outcome);
      EXPECT_TRUE(got.body == expected.body) << "body of " << got.body.size() << " bytes differs";
      EXPECT_EQ(got.next, expected.next);
      if (!got.body.empty()) {
        EXPECT_EQ(heldInMemory, 0u) << "the body was kept in a file, not in memory";
      }
      EXPECT_EQ(spent.used(), 0u);
    }
  }
}

// A second store has begun with the whole 4 MiB budget and holds one byte, and the directory does
// not exist. The reader then gets waitForStorage, and a repeated call must neither read from the
// source nor change the buffer. Once the holder releases, the same call completes the whole body.
TEST(RequestBodyStorage, WaitsWithoutStorageThenGoesOnWhenBudgetFrees) {
  const std::string raw = patterned(100000);
  const std::string inputs[] = {declared(raw, raw.size()), chunked(raw, 5000)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 16));
    web::BodyBudget budget(4 * mib);
    web::BodyStoreSettings nowhere{&budget, "/nonexistent/hello-backend-test"};
    web::BodyStore holder(nowhere);
    holder.begin(4 * mib, true);
    ASSERT_EQ(holder.append("h", 1), web::BodyStore::Status::ok);

    web::ReaderSettings settings;
    settings.bodyStore = nowhere;
    ScriptedSource src(arrive(input, Arrival::pieces, 4096), ScriptStep::end());
    request_testing::ReaderSetUp r(settings);
    auto& [block, buf, req, readerSettings, reader] = r;
    ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);
    EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::waitForStorage);
    const std::size_t reads = src.reads();
    const std::size_t buffered = buf.size();
    EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::waitForStorage);
    EXPECT_EQ(src.reads(), reads) << "nothing more is read while waiting";
    EXPECT_EQ(buf.size(), buffered);

    holder.release();
    EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::done);
    EXPECT_TRUE(req.body == raw);
    req.clear();
    reader.reset();
    // The budget is back at zero once the request is cleared.
    EXPECT_EQ(budget.used(), 0u);
  }
}

// Waits for the writer to go idle first, so no earlier write is still in flight, then pauses it.
// The body is read until a block is handed over and waitForWriter comes back. Three more calls
// must read nothing and buffer nothing. After unpausing, untilSettled finishes the body. In the
// form case the file is part 1, after the note.
TEST(RequestBodyStorage, ABodyInAFileWaitsForTheWriterAndReadsNothingMeanwhile) {
  const std::string raw = patterned(300000);
  const std::string inputs[] = {declared(raw, raw.size()), chunked(raw, 5000), chunked(raw, 70000),
                                form(raw, true)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 16));
    web::BodyBudget spent(0);
    web::ReaderSettings settings;
    settings.bodyStore = {&spent, tempDirectory()};
    ScriptedSource src(arrive(input, Arrival::pieces, 4096), ScriptStep::end());
    request_testing::ReaderSetUp r(settings);
    auto& [block, buf, req, readerSettings, reader] = r;
    ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);

    web::BodyStore::awaitWriter();
    web::BodyStore::pauseWriter(true);
    web::ReadOutcome o = reader.readRequestBody(src, buf, req, false);
    while (o.status == web::ReadStatus::wouldBlock) o = reader.readRequestBody(src, buf, req, false);
    EXPECT_EQ(request_testing::describe(o), "waiting for the writer");
    const std::size_t reads = src.reads();
    const std::size_t buffered = buf.size();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::waitForWriter);
    }
    EXPECT_EQ(src.reads(), reads) << "nothing more is read while the writer has the block";
    EXPECT_EQ(buf.size(), buffered);

    web::BodyStore::pauseWriter(false);
    o = request_testing::untilSettled(src, [&] { return reader.readRequestBody(src, buf, req, false); });
    ASSERT_EQ(request_testing::describe(o), "done");
    if (req.hasForm) {
      ASSERT_EQ(req.form.size(), 2u);
      EXPECT_TRUE(req.form[1].data == raw);
    } else {
      EXPECT_TRUE(req.body == raw);
    }
    req.clear();
    reader.reset();
  }
}

// The file size limit is 100000 bytes, so the body file's writes fail partway through the 300000
// bytes. SIGXFSZ is ignored, so the over-limit write returns an error instead of ending the
// process; "File too large" is that error's text. The limit is restored only after awaitWriter, so
// the writer's last write still meets it. The old handler is restored at the end.
TEST(RequestBodyStorage, AFailedWriteOfTheTemporaryFileFailsTheRequest) {
  const std::string raw = patterned(300000);
  const std::string inputs[] = {declared(raw, raw.size()), chunked(raw, 5000)};
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 16));
    web::BodyBudget spent(0);
    web::ReaderSettings settings;
    settings.bodyStore = {&spent, tempDirectory()};
    rlimit limit = saved;
    limit.rlim_cur = 100000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ScriptedSource src(arrive(input, Arrival::pieces, 4096), ScriptStep::end());
    const BodyRead got = readWith(src, settings);
    web::BodyStore::awaitWriter();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(got.outcome, "NetworkFailure: cannot write the request body to a temporary file: File too large");
  }
  std::signal(SIGXFSZ, oldHandler);
}

// The peer pauses once, with wouldBlock, partway through the body. In the last case it pauses 3
// bytes before the input ends, right after "X-Sum: 7\r". waitForWriter is followed by awaitWriter
// until the reader reports blocked. At that point, and after the writer is idle, every writer
// block must be free; then the rest arrives and the body must match.
TEST(RequestBodyStorage, ABodyInAFileHandsItsPartBlockToTheWriterWhenThePeerPauses) {
  // Otherwise a paused upload would hold a block of the writer's small
  // pool for as long as it pauses.
  const std::string raw = patterned(300000);
  struct PauseCase {
    const char* name;
    std::string input;
    std::size_t pauseAt;  // bytes of the body's framing sent before the pause
  };
  const PauseCase cases[] = {
      {"declared, inside the first block", declared(raw, raw.size()), 10000},
      {"declared, inside a later block", declared(raw, raw.size()), 200000},
      {"chunked, small chunks, after the body moved to a file", chunked(raw, 5000), 100000},
      {"chunked, large chunks", chunked(raw, 70000), 10000},
      {"chunked, inside the trailer section", chunked(raw, 70000), std::string::npos},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    web::BodyBudget spent(0);
    web::ReaderSettings settings;
    settings.bodyStore = {&spent, tempDirectory()};
    // The body starts after the first empty line, which ends the head.
    const std::size_t bodyStart = c.input.find("\r\n\r\n") + 4;
    const std::size_t pause = c.pauseAt == std::string::npos ? c.input.size() - 3 : bodyStart + c.pauseAt;
    // The script sends data up to the pause, blocks once and then sends the rest, after which the
    // source ends.
    ScriptedSource src({ScriptStep::data(c.input.substr(0, pause)), ScriptStep::wouldBlock(),
                        ScriptStep::data(c.input.substr(pause))},
                       ScriptStep::end());
    request_testing::ReaderSetUp r(settings);
    auto& [block, buf, req, readerSettings, reader] = r;
    ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);
    web::ReadOutcome o = reader.readRequestBody(src, buf, req, false);
    while (o.status == web::ReadStatus::waitForWriter) {
      web::BodyStore::awaitWriter();
      o = reader.readRequestBody(src, buf, req, false);
    }
    ASSERT_EQ(request_testing::describe(o), "blocked");
    web::BodyStore::awaitWriter();
    EXPECT_EQ(web::BodyStore::freeWriterBlocks(), web::BodyStore::writerBlocks) << "no block held while paused";
    o = request_testing::untilSettled(src, [&] { return reader.readRequestBody(src, buf, req, false); });
    ASSERT_EQ(request_testing::describe(o), "done");
    EXPECT_TRUE(req.body == raw);
    req.clear();
    reader.reset();
  }
}

}  // namespace
