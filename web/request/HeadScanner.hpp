#pragma once

#include <cstddef>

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

namespace detail {
struct Scanners {
  const char* (*findByte)(const char* p, const char* end, char byte) noexcept;
  NameStop (*scanName)(const char* p, const char* end) noexcept;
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

// True when this processor can take `path`.
[[nodiscard]] bool isAvailable(ScanPath path) noexcept;

// The path in use.
[[nodiscard]] ScanPath currentScanPath() noexcept;

// Makes every later search take `path`, for tests and benchmarks that
// compare the paths; returns false, changing nothing, when the processor
// cannot take it. Not safe while another thread searches.
bool useScanPath(ScanPath path) noexcept;

// "plain", "sse2" or "avx2".
[[nodiscard]] const char* scanPathName(ScanPath path) noexcept;

}  // namespace web::scan
