// libFuzzer entry: arbitrary bytes through request head and body reading,
// in pieces and whole (see RequestReaderHarness.hpp).
#include <cstdio>
#include <cstdlib>

#include "fuzz/RequestReaderHarness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = fuzzing::checkRequestReader(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "request reader invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
