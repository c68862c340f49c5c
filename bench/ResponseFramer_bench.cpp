// Nanoseconds per answer framed by frameResponse: the greeting as the service
// sends it on a kept-alive connection, and the same answer closing it.

#include <benchmark/benchmark.h>

#include <memory>

#include "web/server/OutputBuffer.hpp"
#include "web/server/Response.hpp"
#include "web/server/ResponseFramer.hpp"

namespace {

void frameGreeting(benchmark::State& state, bool closing) {
  auto block = std::make_unique<char[]>(4096);
  web::OutputBuffer out;
  out.attach(block.get(), 4096);
  web::FramingSettings settings;
  web::Response resp;
  for (auto _ : state) {
    resp.clear();
    resp.body.assign("Hello, Backend");
    resp.closeConnection = closing;
    web::frameResponse(resp, out, settings);
    benchmark::DoNotOptimize(block.get());
    out.markSent(out.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void greetingKeptAlive(benchmark::State& state) { frameGreeting(state, false); }
void greetingClosing(benchmark::State& state) { frameGreeting(state, true); }

}  // namespace

BENCHMARK(greetingKeptAlive);
BENCHMARK(greetingClosing);

BENCHMARK_MAIN();
