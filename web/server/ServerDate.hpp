#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace web {

// The text of every "Date" line: the current UTC time as an IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT", always 29 bytes). It is computed on first
// use; from then on one background thread recomputes it every second and
// publishes it whole, so readers see the old text or the new one, never a mix.
class ServerDate {
 public:
  static constexpr std::size_t size = 29;

  // Copies the current text into `out` (exactly `size` bytes); starts the
  // refreshing thread on the first call of the process. Returns the version
  // of the text copied: while version() returns the same value, the text has
  // not changed.
  static std::uint32_t copyTo(char* out) noexcept;
  // The version of the current text; never the version of a text copied
  // while a new one is being published.
  static std::uint32_t version() noexcept { return sequence_.load(std::memory_order_acquire); }
  // Publishes the text for `t` now, as the refreshing thread does every
  // second (it goes on doing so).
  static void publish(std::time_t t) noexcept;

  // Formats `t` (seconds since the epoch) as an IMF-fixdate into `out`.
  static void format(std::time_t t, char* out) noexcept;

 private:
  static void start() noexcept;

  static constexpr std::size_t words = 4;  // 32 bytes hold the 29 of the text
  static std::atomic<std::uint32_t> sequence_;
  static std::atomic<std::uint64_t> text_[words];
  static std::atomic<bool> started_;
};

}  // namespace web
