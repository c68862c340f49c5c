// Bytes per second of the head parser alone (HeadParser::parse, no reading)
// on the heads real clients send, loaded from bench/heads/ at start, on each
// scan path this processor has, side by side.
//
// Instructions per byte come from callgrind, which counts exactly; perf's
// instruction counter is often missing on virtual machines. Run
//   HeadReader_bench --count <head> <n> [plain|sse2|avx2]
// which parses the head n times and nothing else (on the path named, by
// default the one chosen at start), once with n = N and once
// with 2N under `valgrind --tool=callgrind`: (Ir(2N) - Ir(N)) / (N * bytes)
// is the cost per byte with start-up cancelled out (bench/run-head-instr.sh).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/request/HeadParser.hpp"
#include "web/request/HeadScanner.hpp"
#include "web/request/IncomingRequest.hpp"

namespace {

constexpr const char* headNames[] = {"browser", "curl", "sdk", "proxy", "wrk"};

// wrk's own head, two lines: the smallest a client sends.
constexpr std::string_view wrkHead = "GET /api HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n";

// A name ending in "-pipelined" is that head sixteen times over, as a
// pipelining client's read brings it; only the first is parsed.
constexpr std::string_view pipelinedSuffix = "-pipelined";

std::string loadHead(std::string_view name) {
  if (name.ends_with(pipelinedSuffix)) {
    const std::string one = loadHead(name.substr(0, name.size() - pipelinedSuffix.size()));
    std::string bytes;
    for (int i = 0; i < 16; ++i) bytes += one;
    return bytes;
  }
  if (name == "wrk") return std::string(wrkHead);
  const std::string path = std::string(HELLO_BENCH_HEADS) + "/" + std::string(name) + ".http";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return bytes;
}

// Parses one head again and again. The head is copied in before each
// parse, as a read would put it there, because the parser puts names into
// canonical case in place and a second parse of the same bytes would find
// them canonical already; heads pipelined after it stay as they are.
struct HeadBench {
  HeadBench(std::string head, std::size_t headSize) : bytes(std::move(head)), size(headSize) {
    std::memcpy(block.get(), bytes.data(), bytes.size());
  }

  [[gnu::noinline]] bool parseOnce() {
    std::memcpy(block.get(), bytes.data(), size);
    const web::HeadParser::Result r = parser.parse(block.get(), bytes.size(), req);
    benchmark::DoNotOptimize(req.method.data());
    const bool ok = r.status == web::HeadParser::Status::complete && r.length == size;
    req.clear();
    parser.reset();
    return ok;
  }

  std::string bytes;
  std::size_t size;  // of the first head in `bytes`
  std::unique_ptr<char[]> block = std::make_unique<char[]>(16 * 4096);
  web::HeadParser parser;
  web::IncomingRequest req;
};

void parseHead(benchmark::State& state, const std::string& head, web::scan::ScanPath path) {
  web::scan::useScanPath(path);
  HeadBench b(head, head.size());
  for (auto _ : state) {
    if (!b.parseOnce()) {
      state.SkipWithError("the head was not parsed whole");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(head.size()));
}

}  // namespace

int main(int argc, char** argv) {
  constexpr web::scan::ScanPath paths[] = {web::scan::ScanPath::plain, web::scan::ScanPath::sse2,
                                           web::scan::ScanPath::avx2};
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--count") {
    for (const web::scan::ScanPath path : paths) {
      if (argc == 5 && std::string_view(argv[4]) == web::scan::scanPathName(path) && !web::scan::useScanPath(path)) {
        std::fprintf(stderr, "this processor cannot take %s\n", argv[4]);
        return 2;
      }
    }
    const std::string_view name = argv[2];
    std::string bytes = loadHead(name);
    const std::size_t size = name.ends_with(pipelinedSuffix) ? bytes.size() / 16 : bytes.size();
    HeadBench b(std::move(bytes), size);
    const long n = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      if (!b.parseOnce()) return 1;
    }
    std::printf("%zu\n", b.size);
    return 0;
  }
  for (const char* name : headNames) {
    for (const web::scan::ScanPath path : paths) {
      if (!web::scan::isAvailable(path)) continue;
      const std::string title = std::string("HeadParser/") + name + "/" + web::scan::scanPathName(path);
      benchmark::RegisterBenchmark(title.c_str(), parseHead, loadHead(name), path);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
