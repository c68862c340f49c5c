// The head scanner on every path this processor has, against a byte loop
// written here: each case at every offset and length around the vector
// widths (16 and 32 bytes), with the bytes ending right before a page that
// cannot be read, so a path that reads past its end crashes.
#include "web/request/HeadScanner.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ReadTrace.hpp"

namespace {

using web::scan::ScanPath;

// The paths run from plainest to widest. TakesTheBestPathThisProcessorHas relies on that order and
// takes the last available one as the best.
constexpr ScanPath allPaths[] = {ScanPath::plain, ScanPath::sse2, ScanPath::avx2};

// Keeps allPaths' order, so every comparison loop below runs the plain path first and then each
// vector path this processor reports as available.
std::vector<ScanPath> availablePaths() {
  std::vector<ScanPath> paths;
  for (const ScanPath p : allPaths) {
    if (web::scan::isAvailable(p)) paths.push_back(p);
  }
  return paths;
}

// Puts the path chosen at start back when a test ends.
class HeadScanner : public testing::Test {
 protected:
  // The loops below switch paths with useScanPath, and that choice outlives a test. Restoring it
  // here keeps one test's last path from becoming the next test's starting path.
  void TearDown() override { web::scan::useScanPath(atStart_); }

 private:
  // Read when the fixture is constructed, before the test body calls useScanPath for the first
  // time.
  ScanPath atStart_ = web::scan::currentScanPath();
};

// Copies bytes so that they end right before an unreadable page (one
// block for all cases: mapping a page per case would be most of the time).
class AtPageEnd {
 public:
  // Places the bytes so the last one sits at end() - 1; an empty view copies nothing and leaves
  // begin() equal to end(). The size must not exceed GuardedBlock::size. Every AtPageEnd writes
  // into the same block, so only the most recent one's bytes are there.
  explicit AtPageEnd(std::string_view bytes) : size_(bytes.size()) {
    std::memcpy(end() - size_, bytes.data(), size_);
  }
  const char* begin() noexcept { return end() - size_; }
  // The function-local static creates one block for the whole program on first use. end() is the
  // first byte after the readable part, the start of the guard page when mapping worked.
  static char* end() noexcept {
    static request_testing::GuardedBlock block;
    return block.data() + request_testing::GuardedBlock::size;
  }

 private:
  std::size_t size_;
};

// Reference search: the index of the first `byte`, or s.size() when there is none. That matches
// findByte giving back its end pointer when nothing is found.
std::size_t expectedFind(std::string_view s, char byte) {
  const auto at = s.find(byte);
  return at == std::string_view::npos ? s.size() : at;
}

// What the byte loop expects from scanName: the offset of the stop and whether the name's letter
// case was canonical.
struct ExpectedName {
  std::size_t at;
  bool canonical;
};

// Reference name scan: it stops at the first colon, space, tab or line feed, otherwise at
// s.size(); a carriage return is not a stop. canonical stays true only while each ASCII letter
// that starts a word is upper case and every other ASCII letter is lower case. Digits, symbols and
// high bytes never change it. "Sec--Fetch" stays canonical because 'F' follows a hyphen; "x-Y"
// fails at once on 'x'.
ExpectedName expectedName(std::string_view s) {
  bool startsWord = true;
  bool canonical = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':' || c == ' ' || c == '\t' || c == '\n') return {i, canonical};
    if (startsWord && c >= 'a' && c <= 'z') canonical = false;
    if (!startsWord && c >= 'A' && c <= 'Z') canonical = false;
    // Only a hyphen makes the next byte start a word. The first byte starts one because startsWord
    // begins true.
    startsWord = c == '-';
  }
  return {s.size(), canonical};
}

// Searches `bytes` after `skip` leading bytes on every path; reports the
// first path that differs from the byte loop.
void expectFind(const char* name, std::string_view bytes, std::size_t skip, char byte) {
  AtPageEnd page(bytes);
  // The expected index counts from page.begin(), not from where the search starts, so the skipped
  // prefix is added back. With skip 3 over "\n\n\nxx" the expected index is 5, the end.
  const std::size_t expected = skip + expectedFind(bytes.substr(skip), byte);
  for (const ScanPath path : availablePaths()) {
    web::scan::useScanPath(path);
    // The search starts skip bytes in but still ends at the guard page, so the unaligned start and
    // the tail are both exercised.
    const char* found = web::scan::findByte(page.begin() + skip, page.end(), byte);
    // Only the first differing path is reported; the return keeps one wrong path from repeating
    // the failure for every later case.
    if (static_cast<std::size_t>(found - page.begin()) != expected) {
      ADD_FAILURE() << name << " on " << web::scan::scanPathName(path) << ": found at " << found - page.begin()
                    << ", expected " << expected << " in " << bytes.size() << " bytes after " << skip;
      return;
    }
  }
}

// Searches `bytes` for a name's end on every path; reports the first path
// that differs from the byte loop.
void expectName(const char* name, std::string_view bytes) {
  AtPageEnd page(bytes);
  // Computed once per input; every path must agree with it on both the stop offset and the
  // canonical flag.
  const ExpectedName expected = expectedName(bytes);
  for (const ScanPath path : availablePaths()) {
    web::scan::useScanPath(path);
    const web::scan::NameStop got = web::scan::scanName(page.begin(), page.end());
    // got.at is turned into an offset so it can be compared with the byte loop's index; a stop at
    // page.end() gives bytes.size().
    const auto at = static_cast<std::size_t>(got.at - page.begin());
    if (at != expected.at || got.canonical != expected.canonical) {
      ADD_FAILURE() << name << " on " << web::scan::scanPathName(path) << ": stop at " << at << " canonical "
                    << got.canonical << ", expected " << expected.at << " " << expected.canonical << " in \""
                    << bytes << "\"";
      return;
    }
  }
}

// Lengths that cross every vector edge a few times.
constexpr std::size_t maxLength = 100;

// One search case: the byte sought and a filler pattern that surrounds it.
struct FindCase {
  const char* name;
  char byte;            // what is searched for
  std::string filler;   // repeated around it
};

TEST_F(HeadScanner, FindsTheFirstByteAtEveryOffset) {
  // For each case and each length from 0 to 100, it checks the filler with no target, a target at
  // each index, and that target plus another at the last index, where the first one must win. The
  // fillers hold bytes next to the target, high-bit bytes and zero bytes, so a comparison done on
  // the wrong width or sign would show.
  const FindCase cases[] = {
      {"line feed in text", '\n', "ab"},
      {"line feed among carriage returns", '\n', "\r"},
      {"line feed among bytes with the high bit", '\n', "\x8a\x0b\xff"},
      {"colon among its neighbours", ':', ";9"},
      {"colon in a value", ':', "a b\t"},
      {"a zero byte", '\0', "\x80\x01"},
      {"a byte with the high bit", '\xba', ":\x3a\x7f"},
  };
  for (const FindCase& c : cases) {
    for (std::size_t length = 0; length <= maxLength; ++length) {
      std::string fill(length, ' ');
      // The filler repeats cyclically: "ab" at length 5 gives "ababa".
      for (std::size_t i = 0; i < length; ++i) fill[i] = c.filler[i % c.filler.size()];
      expectFind(c.name, fill, 0, c.byte);  // none there
      for (std::size_t at = 0; at < length; ++at) {
        std::string s = fill;
        s[at] = c.byte;
        expectFind(c.name, s, 0, c.byte);
        // When at is the last index this write changes nothing, and the check repeats the
        // single-target one.
        s.back() = c.byte;  // a second one later
        expectFind(c.name, s, 0, c.byte);
      }
    }
  }
}

// For skip from 1 to 40 and suffix length from 0 to 70, the first skip bytes are all line feeds.
// With length 0 the expected result is skip, the end, and with a line feed at the back it is that
// last index.
TEST_F(HeadScanner, FindsNothingBeforeWhereTheSearchStarts) {
  // The bytes before the start hold the byte; a path that reaches back to
  // look at a last full vector must not report them.
  for (std::size_t skip = 1; skip <= 40; ++skip) {
    for (std::size_t length = 0; length <= 70; ++length) {
      std::string s(skip, '\n');
      s += std::string(length, 'x');
      expectFind("line feeds before the start", s, skip, '\n');
      if (length > 0) {
        s.back() = '\n';
        expectFind("line feeds before the start, one at the end", s, skip, '\n');
      }
    }
  }
}

struct NameCase {
  const char* name;
  std::string word;  // repeated to make names of every length
};

// Each word is repeated and cut to length, so names of every length end partway through a word.
// The case for bytes above the ASCII range and the case for bytes next to the letter ranges must
// never be taken as letters.
const NameCase nameCases[] = {
    {"canonical words", "Accept-Encoding-"},
    {"single letters", "A-B-"},
    {"digits and symbols", "X-1_2.3!#$%&'*+^`|~"},
    {"a hyphen at the start of a word", "Sec--Fetch-"},
    {"bytes above the ASCII range", "X\xc1\xe1\xba\xa0\x89\x8a-"},
    {"neighbours of the letters", "A@[`{"},
};

// For each name length and each of the four stop bytes, it checks the name alone, where the stop
// is the page end, and the name followed by the stop byte. It also adds text after the stop that
// holds more stop bytes, lower-case words and values of 15 to 70 bytes around the vector widths.
// Nothing after the first stop may change the offset or the canonical flag.
TEST_F(HeadScanner, StopsANameAtEachEndingByte) {
  for (const NameCase& c : nameCases) {
    for (std::size_t length = 0; length <= maxLength; ++length) {
      std::string name;
      while (name.size() < length) name += c.word;
      name.resize(length);
      // With no stop byte, the expected offset is the full size, so the scan must end exactly at
      // page.end().
      expectName(c.name, name);  // no end before the page ends
      for (const char stop : {':', ' ', '\t', '\n'}) {
        expectName(c.name, name + stop);
        expectName(c.name, name + stop + "value: x\r\n");
        expectName(c.name, name + stop + "lower-case-after: x");
        for (const std::size_t value : {15, 16, 17, 31, 32, 33, 47, 64, 70}) {
          expectName(c.name, name + stop + std::string(value, 'v') + "\r\n");
          expectName(c.name, name + stop + std::string(value, 'v'));
        }
      }
    }
  }
}

// Puts a letter of either case at each index. Whether it breaks canonical depends on whether that
// index starts a word, which the byte loop decides. Length starts at 1 so that there is an index
// to change.
TEST_F(HeadScanner, FindsAWrongLetterCaseAtEveryOffset) {
  for (const NameCase& c : nameCases) {
    for (std::size_t length = 1; length <= maxLength; ++length) {
      std::string name;
      while (name.size() < length) name += c.word;
      name.resize(length);
      for (std::size_t at = 0; at < length; ++at) {
        for (const char letter : {'a', 'z', 'A', 'Z', 'm', 'M'}) {
          std::string s = name;
          s[at] = letter;
          expectName(c.name, s + ":x");
          expectName(c.name, s);
        }
      }
    }
  }
}

// The hyphen lands at index `hyphen`, so for some lengths the byte after it falls in the next 16-
// or 32-byte vector and "starts a word" must carry across. 'a' there makes the name non-canonical
// and 'A' keeps it canonical. With a second '-', the following 'y' starts a word and breaks it.
// With '1', "yz" is mid-word and stays fine.
TEST_F(HeadScanner, CarriesAHyphenAcrossVectorEdges) {
  for (std::size_t hyphen = 0; hyphen < 70; ++hyphen) {
    for (const char next : {'a', 'A', '-', '1'}) {
      std::string s(hyphen, 'x');
      s[0] = 'X';
      s += '-';
      s += next;
      s += "yz";
      expectName("hyphen then a letter", s + ": v\r\n");
      expectName("hyphen then a letter, at the end", s);
    }
  }
}

// Tries all 256 byte values at each of the first 70 indexes of a canonical name; each byte either
// stops the name, breaks canonical, or does neither. The prefix ending at the changed byte makes
// it the last byte before the guard page.
TEST_F(HeadScanner, AgreesOnEveryByteAtEveryOffset) {
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string s = "Abcdefgh-Ijklmnop-Qrstuvwx-Yzabcdef-Ghijklmn-Opqrstuv-Wxyzabcd-Efghijkl-Mnop";
      s[at] = static_cast<char>(byte);
      expectName("one byte changed", s + ":");
      expectName("one byte changed, at the end", s.substr(0, at + 1));
      expectFind("one byte changed", s, 0, static_cast<char>(byte));
    }
  }
}

// The field lines of a head as the byte loop finds them, from the line
// start `at`, at most `max` of them.
std::string expectedLines(std::string_view s, std::size_t at, std::size_t max) {
  // Output shared with foundLines: "[colon lf canonical|other] " per line, then the count, the
  // stop reason and `next`. Offsets are absolute into s, and on a stop `next` is the start of the
  // line not taken. The checks run in this order: full at max, incomplete with no bytes left,
  // empty line for LF or CRLF, and a lone CR at the very end as incomplete. After those come the
  // name reaching the end as incomplete, a name stopped by anything but a colon as irregular, and
  // no LF after the colon as incomplete.
  std::string out;
  const auto stop = [&](std::size_t count, std::size_t next, const char* why) {
    return out + std::to_string(count) + " lines, stop " + why + " at " + std::to_string(next);
  };
  for (std::size_t count = 0;; ++count) {
    if (count == max) return stop(count, at, "full");
    if (at >= s.size()) return stop(count, at, "incomplete");
    if (s[at] == '\n') return stop(count, at, "empty line");
    // A CR followed by neither LF nor the end falls through to the name scan, where CR is not a
    // stop byte. "\rX: y" gives a name of "\rX" with its colon at index 2, marked other because
    // 'X' does not start a word.
    if (s[at] == '\r') {
      if (at + 1 == s.size()) return stop(count, at, "incomplete");
      if (s[at + 1] == '\n') return stop(count, at, "empty line");
    }
    const ExpectedName name = expectedName(s.substr(at));
    const std::size_t colon = at + name.at;
    if (colon == s.size()) return stop(count, at, "incomplete");
    // A name stopped by a space, tab or line feed is irregular: "Bad name: c" stops at the space,
    // with `next` at the start of that line.
    if (s[colon] != ':') return stop(count, at, "irregular");
    // The value may hold more colons. Only the first LF after the colon ends the line, and a CR
    // before it stays inside [colon, lf).
    const std::size_t lf = s.find('\n', colon + 1);
    if (lf == std::string_view::npos) return stop(count, at, "incomplete");
    out += "[" + std::to_string(colon) + " " + std::to_string(lf) + (name.canonical ? " canonical] " : " other] ");
    at = lf + 1;
  }
}

// Runs scanFieldLines from `at` over the first `size` bytes with room for `max` spans, then
// formats the result exactly like expectedLines, so a mismatch shows as two differing strings.
// Only the first found.count spans are read.
std::string foundLines(const char* data, std::size_t at, std::size_t size, std::size_t max) {
  std::vector<web::scan::FieldLineSpan> lines(max);
  const web::scan::FieldLinesScan found = web::scan::scanFieldLines(data, at, size, lines.data(), max);
  std::string out;
  for (std::size_t i = 0; i < found.count; ++i) {
    out += "[" + std::to_string(lines[i].colon) + " " + std::to_string(lines[i].lineFeed) +
           (lines[i].canonical ? " canonical] " : " other] ");
  }
  // "?" remains only if stop holds a value outside the four enumerators.
  const char* why = "?";
  switch (found.stop) {
    case web::scan::LinesStop::full:
      why = "full";
      break;
    case web::scan::LinesStop::emptyLine:
      why = "empty line";
      break;
    case web::scan::LinesStop::irregular:
      why = "irregular";
      break;
    case web::scan::LinesStop::incomplete:
      why = "incomplete";
      break;
  }
  return out + std::to_string(found.count) + " lines, stop " + why + " at " + std::to_string(found.next);
}

struct LinesCase {
  const char* name;
  std::string block;  // field lines, each prefix of which is searched
};

// Each prefix of each block is scanned from every line start inside it, with max 1, 2 and 32, on
// every path. The block follows 0 bytes, 5 bytes, or a request line and a padding line. The leads
// shift the block against the vector widths and put CRLFs and colons before the start, which must
// not change the result.
TEST_F(HeadScanner, FindsFieldLinesInEveryPrefix) {
  const LinesCase cases[] = {
      {"short lines", "Host: a\r\nX: y\r\nAccept: */*\r\n\r\n"},
      {"a browser's lines",
       "Host: 127.0.0.1:3000\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
       "Gecko)\r\nAccept-Language: en-GB,en;q=0.9\r\nUpgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\n\r\n"},
      {"names longer than a vector",
       "X-Abcdefghijklmnopqrstuvwxyz-Abcdefghijklmnopqrstuvwxyz: 1\r\nX-Abcdefghijklmnopqrstuvwxyz-Abcdefghijklmnopq"
       "rstuvwxYz-Abcdefgh: 2\r\n\r\n"},
      {"names in other cases", "host: a\r\nX-Real-IP: b\r\nCONTENT-type: c\r\nx-y-z: d\r\n\n"},
      {"line feeds alone", "A: b\nC: d\n\nE: f\n"},
      {"colons in values", "Referer: http://a:1/b:c\r\nX:::\r\n:\r\n\r\n"},
      {"a folded line", "A: b\r\n  folded\r\n\r\n"},
      {"a line without a colon", "A: b\r\nnocolon\r\nC: d\r\n\r\n"},
      {"a name with a space", "A: b\r\nBad name: c\r\n\r\n"},
      {"a name with a tab", "A\tb: c\r\n\r\n"},
      {"a carriage return that starts a name", "\rX: y\r\n\r\n"},
      {"an empty name", ": v\r\n\r\n"},
  };
  const std::string before = "GET / HTTP/1.1\r\nPadding: abcdefghijklmnopqrstuvwxyz0123456789\r\n";
  for (const LinesCase& c : cases) {
    // Line starts are 0 and the index after each line feed, including the one past the final LF.
    // They increase, so the break below drops all starts beyond the prefix at once.
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < c.block.size(); ++i) {
      if (c.block[i] == '\n') starts.push_back(i + 1);
    }
    for (const std::size_t lead : {std::size_t{0}, std::size_t{5}, before.size()}) {
      for (std::size_t length = 0; length <= c.block.size(); ++length) {
        const std::string s = before.substr(0, lead) + c.block.substr(0, length);
        AtPageEnd page(s);
        for (const std::size_t start : starts) {
          if (start > length) break;
          // Max values of 1 and 2 make the scan stop as full partway through, while 32 exceeds the
          // line count of every case.
          for (const std::size_t max : {1, 2, 32}) {
            const std::string expected = expectedLines(s, lead + start, max);
            for (const ScanPath path : availablePaths()) {
              web::scan::useScanPath(path);
              // The size passed is s.size() and the data begins at page.begin(), so the last byte
              // sits right before the guard page.
              const std::string got = foundLines(page.begin(), lead + start, s.size(), max);
              if (got != expected) {
                ADD_FAILURE() << c.name << " on " << web::scan::scanPathName(path) << ", " << s.size()
                              << " bytes from " << lead + start << ", at most " << max << ":\n  got      " << got
                              << "\n  expected " << expected;
                return;
              }
            }
          }
        }
      }
    }
  }
}

// best ends as the last available path in allPaths' order, and the scanner's starting choice must
// equal it. On x86-64, SSE2 is part of the base instruction set, so it must be available;
// elsewhere, choosing it must return false. Choosing plain must always succeed, and the fixture
// restores the starting path afterwards.
TEST_F(HeadScanner, TakesTheBestPathThisProcessorHas) {
  ScanPath best = ScanPath::plain;
  for (const ScanPath p : availablePaths()) best = p;
  EXPECT_EQ(web::scan::currentScanPath(), best);
#if defined(__x86_64__)
  EXPECT_TRUE(web::scan::isAvailable(ScanPath::sse2));
#else
  EXPECT_FALSE(web::scan::useScanPath(ScanPath::sse2));
#endif
  EXPECT_TRUE(web::scan::useScanPath(ScanPath::plain));
  EXPECT_EQ(web::scan::currentScanPath(), ScanPath::plain);
}

}  // namespace
