// Replays the request reader's fuzz corpus through the same harness as the
// fuzzer, so what the fuzzer once found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/RequestReaderHarness.hpp"

namespace {

TEST(RequestFuzzCorpus, EveryInputKeepsTheReadersInvariants) {
  const std::filesystem::path dir = std::filesystem::path(HELLO_SOURCE_DIR) / "fuzz" / "corpus" / "request";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string broken =
        fuzzing::checkRequestReader(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(broken, "") << entry.path().filename();
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
