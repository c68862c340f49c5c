// Replays the hostile corpus (tests/corpus/hostile) against an in-process
// server. Each NAME.http is sent in one write followed by the end of the
// client's stream; everything the server sends until it closes must equal
// NAME.expected byte for byte, the Date values masked. An empty .expected
// file means a quiet close. Afterwards no connection may remain in service.
//
// Both files use one notation: line breaks of the file are not content;
// \r \n \t \0 \\ and \xHH stand for bytes; in .http files \{N:B} stands for
// N copies of the byte B (itself a character or an escape).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "support/TestClient.hpp"
#include "support/TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::maskDate;
using testing_support::TestClient;
using testing_support::TestServer;

const std::filesystem::path corpusDir = std::filesystem::path(HELLO_SOURCE_DIR) / "tests/corpus/hostile";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one byte at text[at] (a character or an escape), advancing `at`.
std::optional<char> decodeByte(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::nullopt;
  const char c = text[at++];
  if (c != '\\') return c;
  if (at >= text.size()) return std::nullopt;
  switch (text[at++]) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case '0': return '\0';
    case '\\': return '\\';
    case 'x': {
      if (at + 2 > text.size()) return std::nullopt;
      const int hi = hexValue(text[at]);
      const int lo = hexValue(text[at + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      at += 2;
      return static_cast<char>(hi * 16 + lo);
    }
    default: return std::nullopt;
  }
}

// Decodes a corpus file; fails the test on a malformed notation.
std::string decodeCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  std::erase(text, '\n');
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "\\{") == 0) {
      const std::size_t colon = text.find(':', at);
      if (colon == std::string::npos) break;
      const std::size_t count = std::stoul(text.substr(at + 2, colon - at - 2));
      std::size_t next = colon + 1;
      const std::optional<char> byte = decodeByte(text, next);
      if (!byte || next >= text.size() || text[next] != '}') {
        ADD_FAILURE() << path << ": bad repeat at offset " << at;
        return out;
      }
      out.append(count, *byte);
      at = next + 1;
      continue;
    }
    const std::size_t before = at;
    const std::optional<char> byte = decodeByte(text, at);
    if (!byte) {
      ADD_FAILURE() << path << ": bad escape at offset " << before;
      return out;
    }
    out.push_back(*byte);
  }
  return out;
}

// Shows bytes in the corpus notation, so a mismatch reads like the files.
std::string showBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        }
    }
  }
  return out;
}

std::vector<std::string> corpusNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(corpusDir)) {
    if (entry.path().extension() == ".http") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Received {
  std::string bytes;
  bool closed = false;
};

// Reads until the server ends the stream (or resets it), at most 10 s.
Received readUntilServerCloses(int fd) {
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.closed = true;
    return r;
  }
}

class HostileRequests : public testing::TestWithParam<std::string> {};

TEST_P(HostileRequests, GetsExactlyTheExpectedAnswer) {
  const std::string request = decodeCorpusFile(corpusDir / (GetParam() + ".http"));
  const std::string expected = decodeCorpusFile(corpusDir / (GetParam() + ".expected"));
  ASSERT_FALSE(request.empty());

  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.connected());
  client.send(request);
  client.shutdownWrite();
  const Received got = readUntilServerCloses(client.fd());

  EXPECT_TRUE(got.closed) << "the server kept the connection open";
  EXPECT_EQ(showBytes(maskDate(got.bytes)), showBytes(expected));

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.server().connectionsInService() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.server().connectionsInService(), 0u);
}

std::string caseName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileRequests, testing::ValuesIn(corpusNames()), caseName);

TEST(HostileCorpus, EveryRequestHasItsExpectedAnswer) {
  for (const std::string& name : corpusNames()) {
    EXPECT_TRUE(std::filesystem::exists(corpusDir / (name + ".expected"))) << name;
  }
}

}  // namespace
