// Fuzzes whole connections; see ConnectionHarness.hpp.
#include <cstdio>
#include <cstdlib>

#include "fuzz/ConnectionHarness.hpp"

// Any fault text from checkConnection is printed and aborts, which libFuzzer records as a crash;
// an empty text passes the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = fuzzing::checkConnection(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "connection fuzzer: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
