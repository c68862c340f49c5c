/*
 * Supplies the routines behind findByte, scanName and scanFieldLines in up to three forms: a byte
 * at a time, in 16-byte SSE2 vectors, and in 32-byte AVX2 vectors. Each form is bundled into a
 * Scanners table. The header's wrappers call through detail::active, which starts at the plain
 * table and is switched during static initialization to the best table the processor supports, or
 * later by useScanPath. Every line search records field lines through one Collect callback as
 * offsets from the front of the bytes. The vector forms exist only when HELLO_SCAN_X86 is defined.
 */
#include "web/request/HeadScanner.hpp"

#include <cstring>

#include "web/request/FieldLineScan.hpp"

namespace web::scan {
namespace {

using namespace detail;

// The two true arguments are the same starting values scanNameFirst16 sets before its first
// vector, so both forms begin a name alike.
NameStop scanNamePlain(const char* p, const char* end) noexcept { return scanNameBytes(p, end, true, true); }

// Collects the lines a search finds into out[0, max).
struct Collect {
  const char* data;
  FieldLineSpan* out;
  std::size_t max;
  std::size_t count = 0;
  // The span is written before the check, so `max` must be at least 1. The return value tells the
  // search whether to go on: with max 32, storing the 32nd line returns false and the search stops
  // with LinesStop::full.
  bool operator()(const char*, const char* colon, const char* lineFeed, bool canonical) noexcept {
    out[count++] = {static_cast<std::uint32_t>(colon - data), static_cast<std::uint32_t>(lineFeed - data), canonical};
    return count < max;
  }
};

FieldLinesScan collected(const Collect& c, LinesEnd e) noexcept { return {c.count, e.next, e.stop}; }

FieldLinesScan scanFieldLinesPlain(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                   std::size_t max) noexcept {
  // With no room, nothing is searched and the result is zero lines stopped full at `at`; without
  // this, Collect would write into an empty array.
  if (max == 0) return {0, at, LinesStop::full};
  Collect c{data, out, max};
  const LinesEnd e = scanLines<PlainLines>(data, at, size, c);
  return collected(c, e);
}

constexpr detail::Scanners plainScanners{ScanPath::plain, findBytePlain, scanNamePlain, scanFieldLinesPlain};

#ifdef HELLO_SCAN_X86

// Most names end within 16 bytes, so the first vector is taken on its own,
// outside any loop: its compares then read their constants straight from
// memory instead of loading all of them first. `Rest` goes on after it.
template <NameStop (*Rest)(const char*, const char*, unsigned, bool) noexcept>
inline NameStop scanNameFirst16(const char* p, const char* end) noexcept {
  // Under 16 bytes a vector load would read past `end`, so the byte-wise scanner takes the whole
  // name.
  if (end - p < 16) return scanNameBytes(p, end, true, true);
  unsigned startsWord = 1;
  bool canonical = true;
  unsigned at = 0;
  // When takeNameMasks reports a stop within these 16 lanes, `at` holds its offset. Otherwise Rest
  // resumes at p + 16, carrying over the word-start and case state.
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
  // The lowest set bit of the compare mask is the first match, found by counting trailing zeros.
  for (; end - p >= 16; p += 16) {
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), b)));
    if (m != 0) return p + __builtin_ctz(m);
  }
  if (p == end) return end;
  // Given at least 16 bytes between begin and end, one load of the last 16 covers the tail without
  // leaving [begin, end). Its overlap with [begin, p) holds no match, so any hit is at or after p.
  // E.g. with 40 bytes, two vectors cover 0..31 and the last load covers 24..39.
  if (end - begin >= 16) {
    const char* last = end - 16;
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)), b)));
    return m != 0 ? last + __builtin_ctz(m) : end;
  }
  // Fewer than 16 bytes in all, so no vector fits.
  for (; p < end; ++p) {
    if (*p == byte) return p;
  }
  return end;
}

const char* findByteSse2(const char* p, const char* end, char byte) noexcept {
  // `begin` equals `p` because no byte of the range has been searched yet.
  return findByte16(p, p, end, byte, _mm_set1_epi8(byte));
}

FieldLinesScan scanFieldLinesSse2(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                  std::size_t max) noexcept {
  if (max == 0) return {0, at, LinesStop::full};
  Collect c{data, out, max};
  const LinesEnd e = scanLines<Lines16>(data, at, size, c);
  return collected(c, e);
}

constexpr detail::Scanners sse2Scanners{ScanPath::sse2, findByteSse2, scanNameSse2, scanFieldLinesSse2};

}  // namespace

// Each 32-byte block yields four masks: stop bytes (colon, space, tab, line feed), upper-case
// letters, lower-case letters and hyphens. takeNameMasks takes them with the case state carried
// between blocks, and scanName16 finishes the bytes left under 32.
[[gnu::noinline]] __attribute__((target("avx2"))) NameStop detail::scanNameAvx2Rest(const char* p, const char* end,
                                                                                    unsigned startsWord,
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

namespace {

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
  // Same overlapping last load as findByte16, at 32 bytes.
  if (end - begin >= 32) {
    const char* last = end - 32;
    const unsigned m = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)), b)));
    return m != 0 ? last + __builtin_ctz(m) : end;
  }
  // The range is under 32 bytes, so `p` is still `begin`. The 16-byte search takes it, using the
  // low half of the splat as its byte vector.
  return findByte16(begin, p, end, byte, _mm256_castsi256_si128(b));
}

__attribute__((target("avx2"))) FieldLinesScan scanFieldLinesAvx2(const char* data, std::size_t at,
                                                                   std::size_t size, FieldLineSpan* out,
                                                                   std::size_t max) noexcept {
  if (max == 0) return {0, at, LinesStop::full};
  Collect c{data, out, max};
  // The line search has its own AVX2 routine instead of an instance of scanLines.
  const LinesEnd e = scanLinesAvx2(data, at, size, c);
  return collected(c, e);
}

constexpr detail::Scanners avx2Scanners{ScanPath::avx2, findByteAvx2, scanNameAvx2, scanFieldLinesAvx2};

#endif  // HELLO_SCAN_X86

// Returns null for a path this build lacks; isAvailable depends on that.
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
  // Required before __builtin_cpu_supports when this runs during static initialization, ahead of
  // main.
  __builtin_cpu_init();
  // On x86 builds SSE2 is taken as present, so only AVX2 is asked of the processor.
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
  // Only AVX2 needs a processor check. The plain path, and SSE2 where built, always pass.
  if (path == ScanPath::avx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
#endif
  return true;
}


bool useScanPath(ScanPath path) noexcept {
  if (!isAvailable(path)) return false;
  // `active` is left unchanged when the path is refused.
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
  // Reached only for a value outside the three enumerators.
  return "?";
}

}  // namespace web::scan
