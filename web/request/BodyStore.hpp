#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/base/Error.hpp"

namespace web {

// The bytes of request bodies that all connections together may hold in
// memory. Connections on every loop thread take from it and give back, so
// the count is atomic. Small bodies are counted even when they overdraw it
// (they never wait); larger ones take only what is left and otherwise go to
// a temporary file.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) noexcept : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of this process: 64 MiB, or a sixteenth of the physical
  // memory when that is less.
  static BodyBudget& process() noexcept;
  // What process() is made with on a machine of `physicalBytes`.
  static std::size_t defaultLimit(std::size_t physicalBytes) noexcept;

  // Takes `n` bytes if they fit under the limit; false leaves it unchanged.
  [[nodiscard]] bool tryTake(std::size_t n) noexcept;
  // Takes `n` bytes even past the limit.
  void take(std::size_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) noexcept;

  std::size_t limit() const noexcept { return limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Grows by one with every give(): a waiter that saw it change may find room.
  std::uint64_t releases() const noexcept { return releases_.load(std::memory_order_acquire); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::uint64_t> releases_{0};
};

struct BodyStoreSettings {
  BodyBudget* budget = nullptr;  // null: BodyBudget::process()
  // Where bodies that do not fit the budget go; empty: $TMPDIR when set,
  // otherwise /var/tmp.
  std::string tempDirectory;
};

// The bytes of one request body while it arrives, and then as one view.
// Up to smallBytes live on the heap. A larger body takes its whole possible
// size from the budget up front and lives in an anonymous mapping (pages
// are touched only as bytes arrive, and unmapping gives them back to the
// system at once), so a body in memory never has to wait for more. When the
// budget cannot cover it, the body goes to an unnamed temporary file with
// its possible size reserved on disk, and is finally seen through a
// read-only mapping of that file. Only when no such file can be made does
// storing have to wait.
class BodyStore {
 public:
  static constexpr std::size_t smallBytes = 64 * 1024;
  // The most a room offers at once.
  static constexpr std::size_t roomBytes = 64 * 1024;

  enum class Status : unsigned char {
    ok,
    wait,    // no storage now: nothing was stored; try again once budget frees
    failed,  // the temporary file failed; failure() says how
  };
  enum class Place : unsigned char { none, heap, memory, file };

  explicit BodyStore(const BodyStoreSettings& settings) noexcept : settings_(&settings) {}
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;
  ~BodyStore() { release(); }

  // Starts a body of at most `most` bytes; `exact` when it will be exactly
  // that long (a declared length) rather than at most (a chunked body).
  void begin(std::size_t most, bool exact) noexcept;

  // Finds room for up to `want` (at least 1) more bytes, at most roomBytes:
  // all of them when the body may still bring them, so that appending that
  // many will not wait either. The bytes read into it count once commit()
  // takes them. The room is valid until the next call on the store.
  [[nodiscard]] Status room(std::size_t want, std::span<char>& out) noexcept;
  // Takes the first `n` bytes of the last room.
  [[nodiscard]] Status commit(std::size_t n) noexcept;
  // Makes sure that appending up to `n` more bytes will not wait.
  [[nodiscard]] Status reserve(std::size_t n) noexcept {
    if (place_ == Place::file || capacity_ - filled_ >= std::min(n, most_ - filled_)) return Status::ok;
    return grow(n);
  }
  // Stores `n` bytes from elsewhere: all of them, or none on wait and failed.
  [[nodiscard]] Status append(const char* bytes, std::size_t n) noexcept;
  // Makes the stored bytes readable as one view, valid until release().
  // Fails only when a file body cannot be mapped.
  [[nodiscard]] Status finish(std::string_view& out) noexcept;
  // Frees the body's memory or file and gives its budget back.
  void release() noexcept {
    if (place_ != Place::none) releaseStorage();
  }

  std::size_t size() const noexcept { return filled_; }
  Place place() const noexcept { return place_; }
  const Error& failure() const noexcept { return failure_; }

 private:
  BodyBudget& budget() const noexcept;
  Status grow(std::size_t want) noexcept;
  Status growHeap(std::size_t capacity) noexcept;
  Status moveToFile() noexcept;
  Status writeAt(const char* bytes, std::size_t n, std::size_t at) noexcept;
  Status fail(const char* what, int code) noexcept;
  void releaseStorage() noexcept;

  const BodyStoreSettings* settings_;
  Place place_ = Place::none;
  bool exact_ = false;
  std::size_t most_ = 0;
  std::size_t filled_ = 0;
  std::size_t capacity_ = 0;  // heap or mapping size
  std::size_t counted_ = 0;   // taken from the budget
  char* bytes_ = nullptr;     // heap block, anonymous mapping, or the file's mapping once finished
  std::size_t mapped_ = 0;    // length of the file's mapping
  int fd_ = -1;
  Error failure_;
};

}  // namespace web
