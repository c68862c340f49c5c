// Nanoseconds per request head read by RequestReader::readRequestHead from an
// in-memory source, for the heads the benchmarks send and for a browser's;
// and per chunked request (head and body), for bodies of small chunks that
// come through the read buffer and of large chunks read straight into the
// body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "web/request/ByteSource.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/request/ReadBuffer.hpp"
#include "web/request/RequestReader.hpp"

namespace {

constexpr std::string_view loadHead = "GET /api HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n";

constexpr std::string_view browserHead =
    "GET /api HTTP/1.1\r\n"
    "Host: localhost:3000\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=4f0e3b2a9c; theme=dark\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "\r\n";

// Hands out the same bytes again after every rewind(): all at once, as one
// socket read would.
class RepeatingSource final : public web::ByteSource {
 public:
  explicit RepeatingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  void rewind() noexcept { at_ = 0; }

  web::ReadResult read(std::span<char> into) override {
    if (at_ == bytes_.size()) return {web::ReadResult::Status::wouldBlock, 0, {}};
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    return {web::ReadResult::Status::data, n, {}};
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

struct ReaderBench {
  explicit ReaderBench(std::string bytes) : src(std::move(bytes)) { buf.attach(block.get(), 4096); }

  // Reads `count` heads, waiting on the source as the connection does.
  bool readHeads(int count) {
    src.rewind();
    for (int i = 0; i < count; ++i) {
      const web::ReadOutcome o = reader.readRequestHead(src, buf, req, false, true);
      if (o.status != web::ReadStatus::done) return false;
      benchmark::DoNotOptimize(req.method.data());
      req.clear();
      reader.reset();
    }
    return true;
  }

  // Reads one request and its body, waiting on the source as the
  // connection does.
  bool readRequest() {
    src.rewind();
    if (reader.readRequestHead(src, buf, req, false, true).status != web::ReadStatus::done) return false;
    if (reader.readRequestBody(src, buf, req, false).status != web::ReadStatus::done) return false;
    benchmark::DoNotOptimize(req.body.data());
    req.clear();
    reader.reset();
    return true;
  }

  std::unique_ptr<char[]> block = std::make_unique<char[]>(4096);
  web::ReadBuffer buf;
  web::ReaderSettings settings;
  web::RequestReader reader{settings};
  web::IncomingRequest req;
  RepeatingSource src;
};

std::string repeated(std::string_view head, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += head;
  return s;
}

void runHeads(benchmark::State& state, std::string_view head, int perRead) {
  ReaderBench b(repeated(head, perRead));
  for (auto _ : state) {
    if (!b.readHeads(perRead)) {
      state.SkipWithError("the head was not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * perRead);
  state.SetBytesProcessed(state.iterations() * perRead * static_cast<std::int64_t>(head.size()));
}

// A chunked request whose body is `chunks` chunks of `chunkSize` bytes,
// each chunk-size line with a short extension on every other chunk.
std::string chunkedRequest(int chunks, std::size_t chunkSize) {
  std::string s = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (int i = 0; i < chunks; ++i) {
    std::snprintf(size, sizeof size, i % 2 ? "%zx;n=v\r\n" : "%zX\r\n", chunkSize);
    s.append(size).append(chunkSize, static_cast<char>('a' + i % 26)).append("\r\n");
  }
  return s + "0\r\n\r\n";
}

void runChunked(benchmark::State& state, int chunks, std::size_t chunkSize) {
  ReaderBench b(chunkedRequest(chunks, chunkSize));
  for (auto _ : state) {
    if (!b.readRequest()) {
      state.SkipWithError("the request was not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * chunks * static_cast<std::int64_t>(chunkSize));
}

void loadHeadAlone(benchmark::State& state) { runHeads(state, loadHead, 1); }
void loadHeadPipelined16(benchmark::State& state) { runHeads(state, loadHead, 16); }
void browserHeadAlone(benchmark::State& state) { runHeads(state, browserHead, 1); }
// 16 KiB in 256-byte chunks, through the read buffer.
void chunkedSmallChunks(benchmark::State& state) { runChunked(state, 64, 256); }
// 64 KiB in 16 KiB chunks, mostly read straight into the body.
void chunkedLargeChunks(benchmark::State& state) { runChunked(state, 4, 16384); }

}  // namespace

BENCHMARK(loadHeadAlone);
BENCHMARK(loadHeadPipelined16);
BENCHMARK(browserHeadAlone);
BENCHMARK(chunkedSmallChunks);
BENCHMARK(chunkedLargeChunks);

BENCHMARK_MAIN();
