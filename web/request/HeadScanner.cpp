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

constexpr detail::Scanners plainScanners{findBytePlain, scanNamePlain};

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

constexpr detail::Scanners sse2Scanners{findByteSse2, scanNameSse2};

__attribute__((target("avx2"))) inline __m256i letters32(__m256i v, const Splats::Bytes& from,
                                                         const Splats* k) noexcept {
  return _mm256_cmpgt_epi8(load32(k->letterEnd), _mm256_add_epi8(v, load32(from)));
}

__attribute__((target("avx2"))) NameStop scanNameAvx2Rest(const char* p, const char* end, unsigned startsWord,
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

constexpr detail::Scanners avx2Scanners{findByteAvx2, scanNameAvx2};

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
