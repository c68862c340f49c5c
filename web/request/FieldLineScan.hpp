#pragma once

// The search for the field lines of a head on each scan path, as templates
// that take what is done with each line found: a parser's work on a line is
// compiled into the search loop of each path, and the path is chosen once
// per search rather than once per line. HeadScanner.hpp offers the same
// search with the lines collected (scanFieldLines), for tests and fuzzers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "web/base/CharClass.hpp"
#include "web/request/HeadScanner.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define HELLO_SCAN_X86 1
#endif

namespace web::scan::detail {

// How a byte of a field name is seen: whether it ends the name, whether it
// is an upper- or lower-case letter. The high half is the letter case the
// next byte may not have in canonical case: lower case after a hyphen, upper
// case after anything else.
enum NameByte : unsigned char { endsName = 1, upperLetter = 2, lowerLetter = 4 };

inline constexpr chars::ByteTable nameBytes = [] {
  chars::ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    unsigned k = 0;
    if (c == ':' || c == ' ' || c == '\t' || c == '\n') k = endsName;
    if (c >= 'A' && c <= 'Z') k = upperLetter;
    if (c >= 'a' && c <= 'z') k = lowerLetter;
    const unsigned nextWrongCase = c == '-' ? lowerLetter : upperLetter;
    t[c] = static_cast<unsigned char>(k | nextWrongCase << 4);
  }
  return t;
}();

// The byte loop, also the tail of the vector paths: `startsWord` says
// whether p[0] starts a word (the name's first byte, or a byte after a
// hyphen), `canonical` what the bytes before p said.
inline NameStop scanNameBytes(const char* p, const char* end, bool startsWord, bool canonical) noexcept {
  unsigned wrongCase = startsWord ? lowerLetter : upperLetter;
  unsigned wrong = 0;
  for (; p < end; ++p) {
    const unsigned k = nameBytes[static_cast<unsigned char>(*p)];
    if ((k & endsName) != 0) break;
    wrong |= k & wrongCase;
    wrongCase = k >> 4;
  }
  return {p, canonical && wrong == 0};
}

inline const char* findBytePlain(const char* p, const char* end, char byte) noexcept {
  if (p >= end) return end;
  const void* found = std::memchr(p, byte, static_cast<std::size_t>(end - p));
  return found == nullptr ? end : static_cast<const char*>(found);
}

// For a line that starts at p with a carriage return or a line feed: true
// when it is an empty line (`stop` then emptyLine) or cannot be told from
// one yet (incomplete).
inline bool isLineEnd(const char* p, const char* end, LinesStop& stop) noexcept {
  if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n')) {
    stop = LinesStop::emptyLine;
    return true;
  }
  if (*p == '\r' && p + 1 == end) {
    stop = LinesStop::incomplete;
    return true;
  }
  return false;
}

// Where a search for field lines stopped: the start of the line at which
// it stopped, and why.
struct LinesEnd {
  std::size_t next;
  LinesStop stop;
};

// The search for field lines, line by line, the same on every path: `Path`
// gives the two searches of a line, `Path::name(data, p, end)` (a NameStop
// from p) and `Path::lineFeed(data, p, end)` (the first line feed from p, or
// end); both may read any byte of [data, end). Each line found goes to
// `onLine(begin, colon, lineFeed, canonical)` (see FieldLineSpan), which
// returns false when it takes no more; the
// search then stops as full after that line. `onLine` is copied in and back,
// so that what it keeps can stay in registers.
template <class Path, class OnLine>
inline LinesEnd scanLines(const char* data, std::size_t at, std::size_t size, OnLine& onLine) {
  const char* end = data + size;
  OnLine reader = onLine;
  const char* p = data + at;
  LinesStop stop;
  for (;;) {
    if (p >= end) {
      stop = LinesStop::incomplete;
      break;
    }
    // The usual line begins with a letter: one compare tells it from an
    // empty line.
    if (static_cast<unsigned char>(*p) <= '\r' && isLineEnd(p, end, stop)) break;
    const NameStop name = Path::name(data, p, end);
    if (name.at == end) {
      stop = LinesStop::incomplete;
      break;
    }
    if (*name.at != ':') {
      stop = LinesStop::irregular;
      break;
    }
    const char* lf = Path::lineFeed(data, name.at + 1, end);
    if (lf == end) {
      stop = LinesStop::incomplete;
      break;
    }
    const char* begin = p;
    p = lf + 1;
    if (!reader(begin, name.at, lf, name.canonical)) {
      stop = LinesStop::full;
      break;
    }
  }
  onLine = reader;
  return {static_cast<std::size_t>(p - data), stop};
}

struct PlainLines {
  static NameStop name(const char*, const char* p, const char* end) noexcept {
    return scanNameBytes(p, end, true, true);
  }
  static const char* lineFeed(const char*, const char* p, const char* end) noexcept {
    return findBytePlain(p, end, '\n');
  }
};

#ifdef HELLO_SCAN_X86

// The bytes the vector paths compare with, each repeated over 32 bytes.
// They are read from memory through a pointer the compiler cannot see
// through: knowing the values, GCC builds each one from a general register
// on every call (three instructions), where a compare can take it straight
// from memory.
struct alignas(32) Splats {
  using Bytes = std::array<unsigned char, 32>;
  static constexpr Bytes of(unsigned char c) {
    Bytes b{};
    b.fill(c);
    return b;
  }
  Bytes colon = of(':');
  Bytes space = of(' ');
  Bytes tab = of('\t');
  Bytes lineFeed = of('\n');
  Bytes hyphen = of('-');
  Bytes fromUpper = of(0x80 - 'A');  // moves 'A' to -128
  Bytes fromLower = of(0x80 - 'a');  // moves 'a' to -128
  Bytes letterEnd = of(0x80 + 26);   // -128 + 26
  // Looked up by the low four bits of a byte: the space, tab or line feed
  // with those bits, zero for the others (which no byte that has them
  // equals), so that one lookup and one compare find all three.
  Bytes blankOrLineFeed = [] {
    Bytes b{};
    for (std::size_t half = 0; half < 32; half += 16) {
      b[half + 0x0] = ' ';
      b[half + 0x9] = '\t';
      b[half + 0xA] = '\n';
    }
    return b;
  }();
};

alignas(32) inline constexpr Splats splatValues{};

inline const Splats* splats() noexcept {
  const Splats* p = &splatValues;
  asm("" : "+r"(p));
  return p;
}

inline __m128i load16(const Splats::Bytes& b) noexcept {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(b.data()));
}

__attribute__((target("avx2"))) inline __m256i load32(const Splats::Bytes& b) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(b.data()));
}

// The masks of one vector of name bytes, a bit per byte.
struct NameMasks {
  unsigned stop;    // colon, space, tab, line feed
  unsigned upper;   // A-Z
  unsigned lower;   // a-z
  unsigned hyphen;  // -
};

// Takes one vector's masks into the search: true when the name ends in it,
// with `at` then the offset of its end. `startsWord` carries whether the
// vector's first byte starts a word.
template <unsigned Width>
inline bool takeNameMasks(const NameMasks& m, unsigned& startsWord, bool& canonical, unsigned& at) noexcept {
  const unsigned start = m.hyphen << 1 | startsWord;
  unsigned wrong = (m.lower & start) | (m.upper & ~start);
  if (m.stop != 0) {
    at = static_cast<unsigned>(__builtin_ctz(m.stop));
    // The bytes up to and including the first stop; the stop itself is no
    // letter.
    canonical = canonical && (wrong & (m.stop ^ (m.stop - 1))) == 0;
    return true;
  }
  canonical = canonical && wrong == 0;
  startsWord = m.hyphen >> (Width - 1) & 1U;
  return false;
}

// Bytes in [First, First + 26), compared as signed bytes after moving
// `First` to -128: SSE2 has no unsigned byte compare.
inline __m128i letters16(__m128i v, const Splats::Bytes& from, const Splats* k) noexcept {
  return _mm_cmplt_epi8(_mm_add_epi8(v, load16(from)), load16(k->letterEnd));
}

inline NameMasks nameMasks16(const char* p, const Splats* k) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, load16(k->colon)), _mm_cmpeq_epi8(v, load16(k->space))),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, load16(k->tab)), _mm_cmpeq_epi8(v, load16(k->lineFeed))));
  return {static_cast<unsigned>(_mm_movemask_epi8(stop)),
          static_cast<unsigned>(_mm_movemask_epi8(letters16(v, k->fromUpper, k))),
          static_cast<unsigned>(_mm_movemask_epi8(letters16(v, k->fromLower, k))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, load16(k->hyphen))))};
}

// Goes on from p with 16-byte vectors, then byte by byte.
inline NameStop scanName16(const char* p, const char* end, unsigned startsWord, bool canonical) noexcept {
  unsigned at = 0;
  if (end - p >= 16) {
    const Splats* k = splats();
    for (; end - p >= 16; p += 16) {
      if (takeNameMasks<16>(nameMasks16(p, k), startsWord, canonical, at)) return {p + at, canonical};
    }
  }
  return scanNameBytes(p, end, startsWord != 0, canonical);
}

inline unsigned lineFeeds16(const char* p, const Splats* k) noexcept {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), load16(k->lineFeed))));
}

// The lines of a head by 16-byte vectors. Near the end of the bytes the last
// vector is loaded where it ends with them, reaching back over bytes before
// p, and those bytes' bits are shifted out.
struct Lines16 {
  static NameStop name(const char* data, const char* p, const char* end) noexcept {
    const Splats* k = splats();
    unsigned startsWord = 1;
    bool canonical = true;
    unsigned at = 0;
    if (end - p >= 16) {
      if (takeNameMasks<16>(nameMasks16(p, k), startsWord, canonical, at)) return {p + at, canonical};
      return scanName16(p + 16, end, startsWord, canonical);
    }
    if (end - data < 16) return scanNameBytes(p, end, true, true);
    const char* base = end - 16;
    NameMasks m = nameMasks16(base, k);
    const auto skip = static_cast<unsigned>(p - base);
    m = {m.stop >> skip, m.upper >> skip, m.lower >> skip, m.hyphen >> skip};
    if (takeNameMasks<16>(m, startsWord, canonical, at)) return {p + at, canonical};
    return {end, canonical};
  }

  static const char* lineFeed(const char* data, const char* p, const char* end) noexcept {
    const Splats* k = splats();
    for (; end - p >= 16; p += 16) {
      const unsigned m = lineFeeds16(p, k);
      if (m != 0) return p + __builtin_ctz(m);
    }
    if (p == end) return end;
    if (end - data < 16) return findBytePlain(p, end, '\n');
    const char* base = end - 16;
    const unsigned m = lineFeeds16(base, k) >> static_cast<unsigned>(p - base);
    return m != 0 ? p + __builtin_ctz(m) : end;
  }
};

__attribute__((target("avx2"))) inline __m256i letters32(__m256i v, const Splats::Bytes& from,
                                                         const Splats* k) noexcept {
  return _mm256_cmpgt_epi8(load32(k->letterEnd), _mm256_add_epi8(v, load32(from)));
}

// Goes on from p with 32-byte vectors, then as scanName16; defined with the
// scanner, out of the loops (long names are rare).
NameStop scanNameAvx2Rest(const char* p, const char* end, unsigned startsWord, bool canonical) noexcept;

__attribute__((target("avx2"))) inline unsigned lineFeeds32(const char* p, const Splats* k) noexcept {
  return static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), load32(k->lineFeed))));
}

// The first line feed in [q, end), or end; `last` is end - 32.
__attribute__((target("avx2"))) inline const char* lineFeed32(const char* q, const char* last, const char* end,
                                                              const Splats* k) noexcept {
  for (; q <= last; q += 32) {
    const unsigned found = lineFeeds32(q, k);
    if (found != 0) return q + __builtin_ctz(found);
  }
  if (q >= end) return end;
  const unsigned found = lineFeeds32(last, k) >> static_cast<unsigned>(q - last);
  return found != 0 ? q + __builtin_ctz(found) : end;
}

// The search for field lines by 32-byte vectors, the constants compared with
// straight from memory (built in registers, GCC would build some of them
// again for every line). The vector loaded for a name also holds the line
// feed of most short lines. Near the end of the bytes the last vector is
// loaded where it ends with them, reaching back over bytes already passed,
// whose bits are shifted out; bytes too few for that take Lines16.
template <class OnLine>
__attribute__((target("avx2"))) LinesEnd scanLinesAvx2(const char* data, std::size_t at, std::size_t size,
                                                      OnLine& onLine) {
  if (size < 32) return scanLines<Lines16>(data, at, size, onLine);
  const Splats* k = splats();
  const char* end = data + size;
  const char* last = end - 32;
  // Its own copy, so that what it keeps can stay in registers.
  OnLine reader = onLine;
  const char* p = data + at;
  LinesStop stop;
  for (;;) {
    if (p >= end) {
      stop = LinesStop::incomplete;
      break;
    }
    if (static_cast<unsigned char>(*p) <= '\r' && isLineEnd(p, end, stop)) break;
    // The name, and the line feeds of the same bytes.
    const char* base = p <= last ? p : last;
    const auto skip = static_cast<unsigned>(p - base);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
    const __m256i lf = _mm256_cmpeq_epi8(v, load32(k->lineFeed));
    // A byte of 0x80 or more looks up zero, which it does not equal.
    const __m256i stops = _mm256_or_si256(_mm256_cmpeq_epi8(v, load32(k->colon)),
                                          _mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(load32(k->blankOrLineFeed), v)));
    NameMasks m{static_cast<unsigned>(_mm256_movemask_epi8(stops)),
                static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromUpper, k))),
                static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromLower, k))),
                static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, load32(k->hyphen))))};
    if (skip != 0) [[unlikely]] {
      m = {m.stop >> skip, m.upper >> skip, m.lower >> skip, m.hyphen >> skip};
    }
    unsigned startsWord = 1;
    bool canonical = true;
    unsigned nameEnd = 0;
    const char* name;
    const char* lineEnd = end;
    if (takeNameMasks<32>(m, startsWord, canonical, nameEnd)) {
      name = p + nameEnd;
      if (*name != ':') {
        stop = LinesStop::irregular;
        break;
      }
      // The line feeds after the colon in the vector already loaded, then
      // the vectors after it.
      const std::uint64_t after =
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(lf)) >> skip) >> (nameEnd + 1);
      if (after != 0) {
        lineEnd = name + 1 + __builtin_ctzll(after);
      } else {
        lineEnd = lineFeed32(base + 32, last, end, k);
      }
    } else {
      if (base != p) {
        stop = LinesStop::incomplete;
        break;
      }
      const NameStop rest = scanNameAvx2Rest(p + 32, end, startsWord, canonical);
      if (rest.at != end && *rest.at != ':') {
        stop = LinesStop::irregular;
        break;
      }
      name = rest.at;
      canonical = rest.canonical;
      if (name != end) lineEnd = lineFeed32(name + 1, last, end, k);
    }
    if (lineEnd == end) {
      stop = LinesStop::incomplete;
      break;
    }
    const char* begin = p;
    p = lineEnd + 1;
    if (!reader(begin, name, lineEnd, canonical)) {
      stop = LinesStop::full;
      break;
    }
  }
  onLine = reader;
  return {static_cast<std::size_t>(p - data), stop};
}

#endif  // HELLO_SCAN_X86

}  // namespace web::scan::detail
