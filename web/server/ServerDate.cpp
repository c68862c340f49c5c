#include "web/server/ServerDate.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace web {

std::atomic<std::uint32_t> ServerDate::sequence_{0};
std::atomic<std::uint64_t> ServerDate::text_[ServerDate::words];
std::atomic<bool> ServerDate::started_{false};

void ServerDate::format(std::time_t t, char* out) noexcept {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, days + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, months + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

// A sequence lock: odd while a new text is being stored. Every word is an
// atomic of its own, so a reader racing with the writer retries instead of
// reading torn bytes.
void ServerDate::publish(std::time_t t) noexcept {
  std::uint64_t w[words] = {};
  format(t, reinterpret_cast<char*>(w));
  const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < words; ++i) text_[i].store(w[i], std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

void ServerDate::start() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    publish(std::time(nullptr));
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        publish(std::time(nullptr));
      }
    }).detach();
    started_.store(true, std::memory_order_release);
  });
}

std::uint32_t ServerDate::copyTo(char* out) noexcept {
  // Each thread keeps the text it last read; one load tells whether it is
  // still current.
  struct Cached {
    std::uint32_t sequence = 1;  // odd: never a published value
    char text[size];
  };
  static thread_local Cached cached;
  if (!started_.load(std::memory_order_acquire)) start();
  if (sequence_.load(std::memory_order_acquire) != cached.sequence) {
    std::uint64_t w[words];
    std::uint32_t before;
    for (;;) {
      before = sequence_.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < words; ++i) w[i] = text_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
    }
    std::memcpy(cached.text, w, size);
    cached.sequence = before;
  }
  std::memcpy(out, cached.text, size);
  return cached.sequence;
}

}  // namespace web
