#include "web/request/HeadScanner.hpp"

#include <array>
#include <cstring>

#include "web/base/CharClass.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define HELLO_SCAN_X86 1
#endif

namespace web::scan {
namespace {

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
NameStop scanNameBytes(const char* p, const char* end, bool startsWord, bool canonical) noexcept {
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

const char* findBytePlain(const char* p, const char* end, char byte) noexcept {
  if (p >= end) return end;
  const void* found = std::memchr(p, byte, static_cast<std::size_t>(end - p));
  return found == nullptr ? end : static_cast<const char*>(found);
}

NameStop scanNamePlain(const char* p, const char* end) noexcept { return scanNameBytes(p, end, true, true); }

// The search of scanFieldLines, line by line, the same on every path: `Path`
// gives the two searches of a line, `Path::name(data, p, end)` (a NameStop
// from p) and `Path::lineFeed(data, p, end)` (the first line feed from p, or
// end); both may read any byte of [data, end).
template <class Path>
inline FieldLinesScan scanLines(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                std::size_t max) noexcept {
  const char* end = data + size;
  std::size_t count = 0;
  for (;; ++count) {
    if (count == max) return {count, at, LinesStop::full};
    const char* p = data + at;
    if (p >= end) return {count, at, LinesStop::incomplete};
    // The usual line begins with a letter: one compare tells it from an
    // empty line.
    if (static_cast<unsigned char>(*p) <= '\r') {
      if (*p == '\n') return {count, at, LinesStop::emptyLine};
      if (*p == '\r') {
        if (p + 1 == end) return {count, at, LinesStop::incomplete};
        if (p[1] == '\n') return {count, at, LinesStop::emptyLine};
      }
    }
    const NameStop name = Path::name(data, p, end);
    if (name.at == end) return {count, at, LinesStop::incomplete};
    if (*name.at != ':') return {count, at, LinesStop::irregular};
    const char* lf = Path::lineFeed(data, name.at + 1, end);
    if (lf == end) return {count, at, LinesStop::incomplete};
    out[count] = {static_cast<std::uint32_t>(name.at - data), static_cast<std::uint32_t>(lf - data), name.canonical};
    at = static_cast<std::size_t>(lf - data) + 1;
  }
}

struct PlainLines {
  static NameStop name(const char*, const char* p, const char* end) noexcept {
    return scanNameBytes(p, end, true, true);
  }
  static const char* lineFeed(const char*, const char* p, const char* end) noexcept {
    return findBytePlain(p, end, '\n');
  }
};

FieldLinesScan scanFieldLinesPlain(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                   std::size_t max) noexcept {
  return scanLines<PlainLines>(data, at, size, out, max);
}

constexpr detail::Scanners plainScanners{findBytePlain, scanNamePlain, scanFieldLinesPlain};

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
};

alignas(32) constexpr Splats splatValues{};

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

// Most names end within 16 bytes, so the first vector is taken on its own,
// outside any loop: its compares then read their constants straight from
// memory instead of loading all of them first. `Rest` goes on after it.
template <NameStop (*Rest)(const char*, const char*, unsigned, bool) noexcept>
inline NameStop scanNameFirst16(const char* p, const char* end) noexcept {
  if (end - p < 16) return scanNameBytes(p, end, true, true);
  unsigned startsWord = 1;
  bool canonical = true;
  unsigned at = 0;
  if (takeNameMasks<16>(nameMasks16(p, splats()), startsWord, canonical, at)) return {p + at, canonical};
  return Rest(p + 16, end, startsWord, canonical);
}

NameStop scanNameSse2Rest(const char* p, const char* end, unsigned startsWord, bool canonical) noexcept {
  return scanName16(p, end, startsWord, canonical);
}

NameStop scanNameSse2(const char* p, const char* end) noexcept { return scanNameFirst16<scanNameSse2Rest>(p, end); }

// The first `byte` in [p, end) by 16-byte vectors, `b` holding it in every
// lane; [begin, p) holds none, so a last vector may reach back into it.
inline const char* findByte16(const char* begin, const char* p, const char* end, char byte, __m128i b) noexcept {
  for (; end - p >= 16; p += 16) {
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), b)));
    if (m != 0) return p + __builtin_ctz(m);
  }
  if (p == end) return end;
  if (end - begin >= 16) {
    const char* last = end - 16;
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)), b)));
    return m != 0 ? last + __builtin_ctz(m) : end;
  }
  for (; p < end; ++p) {
    if (*p == byte) return p;
  }
  return end;
}

const char* findByteSse2(const char* p, const char* end, char byte) noexcept {
  return findByte16(p, p, end, byte, _mm_set1_epi8(byte));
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

FieldLinesScan scanFieldLinesSse2(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                  std::size_t max) noexcept {
  return scanLines<Lines16>(data, at, size, out, max);
}

constexpr detail::Scanners sse2Scanners{findByteSse2, scanNameSse2, scanFieldLinesSse2};

__attribute__((target("avx2"))) inline __m256i letters32(__m256i v, const Splats::Bytes& from,
                                                         const Splats* k) noexcept {
  return _mm256_cmpgt_epi8(load32(k->letterEnd), _mm256_add_epi8(v, load32(from)));
}

[[gnu::noinline]] __attribute__((target("avx2"))) NameStop scanNameAvx2Rest(const char* p, const char* end, unsigned startsWord,
                                                          bool canonical) noexcept {
  unsigned at = 0;
  const Splats* k = splats();
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i stop =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, load32(k->colon)), _mm256_cmpeq_epi8(v, load32(k->space))),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, load32(k->tab)), _mm256_cmpeq_epi8(v, load32(k->lineFeed))));
    const NameMasks m{static_cast<unsigned>(_mm256_movemask_epi8(stop)),
                      static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromUpper, k))),
                      static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromLower, k))),
                      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, load32(k->hyphen))))};
    if (takeNameMasks<32>(m, startsWord, canonical, at)) return {p + at, canonical};
  }
  return scanName16(p, end, startsWord, canonical);
}

__attribute__((target("avx2"))) NameStop scanNameAvx2(const char* p, const char* end) noexcept {
  return scanNameFirst16<scanNameAvx2Rest>(p, end);
}

__attribute__((target("avx2"))) const char* findByteAvx2(const char* p, const char* end, char byte) noexcept {
  const char* begin = p;
  const __m256i b = _mm256_set1_epi8(byte);
  for (; end - p >= 32; p += 32) {
    const unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), b)));
    if (m != 0) return p + __builtin_ctz(m);
  }
  if (p == end) return end;
  if (end - begin >= 32) {
    const char* last = end - 32;
    const unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)), b)));
    return m != 0 ? last + __builtin_ctz(m) : end;
  }
  return findByte16(begin, p, end, byte, _mm256_castsi256_si128(b));
}

__attribute__((target("avx2"))) inline unsigned lineFeeds32(const char* p, const Splats* k) noexcept {
  return static_cast<unsigned>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), load32(k->lineFeed))));
}

// The field lines of a head by 32-byte vectors, the constants held in
// registers across lines. The vector loaded for a name also holds the line
// feed of most short lines. Near the end of the bytes the last vector is
// loaded where it ends with them, reaching back over bytes already passed,
// whose bits are shifted out; bytes too few for that take Lines16.
__attribute__((target("avx2"))) FieldLinesScan scanFieldLinesAvx2(const char* data, std::size_t at,
                                                                                   std::size_t size,
                                                                                   FieldLineSpan* out,
                                                                                   std::size_t max) noexcept {
  if (size < 64) return scanLines<Lines16>(data, at, size, out, max);
  // The constants are compared with straight from memory: built in
  // registers, GCC would build some of them again for every line.
  const Splats* k = splats();
  const char* end = data + size;
  const char* last = end - 32;

  std::size_t count = 0;
  for (;; ++count) {
    if (count == max) return {count, at, LinesStop::full};
    const char* p = data + at;
    if (p >= end) return {count, at, LinesStop::incomplete};
    if (static_cast<unsigned char>(*p) <= '\r') {
      if (*p == '\n') return {count, at, LinesStop::emptyLine};
      if (*p == '\r') {
        if (p + 1 == end) return {count, at, LinesStop::incomplete};
        if (p[1] == '\n') return {count, at, LinesStop::emptyLine};
      }
    }
    // The name, and the line feeds of the same bytes.
    const char* base = p <= last ? p : last;
    const auto skip = static_cast<unsigned>(p - base);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
    const __m256i lf = _mm256_cmpeq_epi8(v, load32(k->lineFeed));
    const __m256i stop =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, load32(k->colon)), _mm256_cmpeq_epi8(v, load32(k->space))),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, load32(k->tab)), lf));
    const NameMasks m{
        static_cast<unsigned>(_mm256_movemask_epi8(stop)) >> skip,
        static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromUpper, k))) >>
            skip,
        static_cast<unsigned>(_mm256_movemask_epi8(letters32(v, k->fromLower, k))) >>
            skip,
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, load32(k->hyphen)))) >> skip};
    unsigned startsWord = 1;
    bool canonical = true;
    unsigned nameEnd = 0;
    const char* name;
    const char* q;  // where the search for the line feed goes on
    if (takeNameMasks<32>(m, startsWord, canonical, nameEnd)) {
      name = p + nameEnd;
      if (*name != ':') return {count, at, LinesStop::irregular};
      // The line feeds after the colon in the vector already loaded.
      const std::uint64_t after =
          static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(lf)) >> skip) >> (nameEnd + 1);
      if (after != 0) {
        const char* lineEnd = name + 1 + __builtin_ctzll(after);
        out[count] = {static_cast<std::uint32_t>(name - data), static_cast<std::uint32_t>(lineEnd - data), canonical};
        at = static_cast<std::size_t>(lineEnd - data) + 1;
        continue;
      }
      q = base + 32;
    } else {
      if (base != p) return {count, at, LinesStop::incomplete};
      const NameStop rest = scanNameAvx2Rest(p + 32, end, startsWord, canonical);
      if (rest.at == end) return {count, at, LinesStop::incomplete};
      if (*rest.at != ':') return {count, at, LinesStop::irregular};
      name = rest.at;
      canonical = rest.canonical;
      q = name + 1;
    }
    const char* lineEnd = end;
    for (;; q += 32) {
      if (q > last) {
        if (q < end) {
          const unsigned found = lineFeeds32(last, k) >> static_cast<unsigned>(q - last);
          if (found != 0) lineEnd = q + __builtin_ctz(found);
        }
        break;
      }
      const unsigned found = lineFeeds32(q, k);
      if (found != 0) {
        lineEnd = q + __builtin_ctz(found);
        break;
      }
    }
    if (lineEnd == end) return {count, at, LinesStop::incomplete};
    out[count] = {static_cast<std::uint32_t>(name - data), static_cast<std::uint32_t>(lineEnd - data), canonical};
    at = static_cast<std::size_t>(lineEnd - data) + 1;
  }
}

constexpr detail::Scanners avx2Scanners{findByteAvx2, scanNameAvx2, scanFieldLinesAvx2};

#endif  // HELLO_SCAN_X86

const detail::Scanners* scannersOf(ScanPath path) noexcept {
  switch (path) {
    case ScanPath::plain:
      return &plainScanners;
#ifdef HELLO_SCAN_X86
    case ScanPath::sse2:
      return &sse2Scanners;
    case ScanPath::avx2:
      return &avx2Scanners;
#else
    default:
      break;
#endif
  }
  return nullptr;
}

ScanPath bestPath() noexcept {
#ifdef HELLO_SCAN_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? ScanPath::avx2 : ScanPath::sse2;
#else
  return ScanPath::plain;
#endif
}

}  // namespace

// Plain until the processor has been asked, so that a search made while
// other globals are set up still works.
const detail::Scanners* detail::active = &plainScanners;

namespace {
// Asks the processor once, at start-up.
[[maybe_unused]] const bool chosenAtStart = useScanPath(bestPath());
}  // namespace

bool isAvailable(ScanPath path) noexcept {
  if (scannersOf(path) == nullptr) return false;
#ifdef HELLO_SCAN_X86
  if (path == ScanPath::avx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
#endif
  return true;
}

ScanPath currentScanPath() noexcept {
  for (const ScanPath path : {ScanPath::plain, ScanPath::sse2, ScanPath::avx2}) {
    if (scannersOf(path) == detail::active) return path;
  }
  return ScanPath::plain;
}

bool useScanPath(ScanPath path) noexcept {
  if (!isAvailable(path)) return false;
  detail::active = scannersOf(path);
  return true;
}

const char* scanPathName(ScanPath path) noexcept {
  switch (path) {
    case ScanPath::plain:
      return "plain";
    case ScanPath::sse2:
      return "sse2";
    case ScanPath::avx2:
      return "avx2";
  }
  return "?";
}

}  // namespace web::scan
