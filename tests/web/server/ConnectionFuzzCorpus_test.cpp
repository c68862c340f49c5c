// Replays the connection fuzzer's corpus through the same harness, so what
// the fuzzer once found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ConnectionHarness.hpp"

namespace {

TEST(ConnectionFuzzCorpus, EveryInputEndsInAClosedConnection) {
  const std::filesystem::path dir = std::filesystem::path(HELLO_SOURCE_DIR) / "fuzz" / "corpus" / "connection";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fuzzing::checkConnection(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "")
        << entry.path().filename();
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
