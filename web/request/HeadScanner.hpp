#pragma once

#include <cstddef>
#include <cstdint>

namespace web::scan {

// How the bytes of a head are searched: a vector of 16 or 32 bytes at a
// time where the processor can, a byte at a time elsewhere. Every path
// gives the same answers; the best one the processor has is chosen once,
// when the program starts.
enum class ScanPath : unsigned char {
  plain,  // a byte at a time, on any processor
  sse2,   // 16 bytes at a time; every x86-64 processor has it
  avx2,   // 32 bytes at a time
};

// Where the search for the end of a field name stopped.
struct NameStop {
  const char* at;  // the first colon, space, tab or line feed; the end of the bytes when none came
  bool canonical;  // the bytes before `at` are in canonical case: each letter that starts the name or
                   // follows a hyphen is not lower case, and every other letter is not upper case
};

// One field line found by scanFieldLines: offsets from the front of the
// bytes searched.
struct FieldLineSpan {
  std::uint32_t colon;     // the first colon; the name runs from the line's start to it
  std::uint32_t lineFeed;  // the line feed that ends the line
  bool canonical;          // the name is in canonical case (see NameStop)
};

// Why scanFieldLines stopped, at `next`.
enum class LinesStop : unsigned char {
  full,        // `max` lines were found; more may follow
  emptyLine,   // an empty line (a line feed alone, or a carriage return and a line feed) starts at `next`
  irregular,   // the line at `next` starts with a space or tab, or its name ends before any colon
  incomplete,  // the line at `next` has not arrived whole: no line feed in it after its colon
};

struct FieldLinesScan {
  std::size_t count;  // lines written to `out`
  std::size_t next;   // the start of the line where the search stopped
  LinesStop stop;
};

namespace detail {
struct Scanners {
  ScanPath path;
  const char* (*findByte)(const char* p, const char* end, char byte) noexcept;
  NameStop (*scanName)(const char* p, const char* end) noexcept;
  FieldLinesScan (*scanFieldLines)(const char* data, std::size_t at, std::size_t size, FieldLineSpan* out,
                                   std::size_t max) noexcept;
};
extern const Scanners* active;
}  // namespace detail

// Returns the first `byte` in [p, end), or `end` when there is none. Reads
// no byte outside [p, end).
[[nodiscard]] inline const char* findByte(const char* p, const char* end, char byte) noexcept {
  return detail::active->findByte(p, end, byte);
}

// Searches [p, end) for the end of a field name that starts at `p` (see
// NameStop). Reads no byte outside [p, end).
[[nodiscard]] inline NameStop scanName(const char* p, const char* end) noexcept {
  return detail::active->scanName(p, end);
}

// Finds the field lines of a head in data[0, size) from the start of a line
// at `at`, up to `max` of them, in one pass: for each line the end of its
// name, whether the name is in canonical case, and its line feed. A line
// counts only when its name ends at a colon and its line feed has arrived;
// the search stops at the first line that does not (see LinesStop). Reads no
// byte outside data[0, size); `size` is below 2^32.
[[nodiscard]] inline FieldLinesScan scanFieldLines(const char* data, std::size_t at, std::size_t size,
                                                   FieldLineSpan* out, std::size_t max) noexcept {
  return detail::active->scanFieldLines(data, at, size, out, max);
}

// True when this processor can take `path`.
[[nodiscard]] bool isAvailable(ScanPath path) noexcept;

// The path in use.
[[nodiscard]] inline ScanPath currentScanPath() noexcept { return detail::active->path; }

// Makes every later search take `path`, for tests and benchmarks that
// compare the paths; returns false, changing nothing, when the processor
// cannot take it. Not safe while another thread searches.
bool useScanPath(ScanPath path) noexcept;

// "plain", "sse2" or "avx2".
[[nodiscard]] const char* scanPathName(ScanPath path) noexcept;

}  // namespace web::scan
