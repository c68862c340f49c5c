#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A body's temporary file, shared by its store and the writer thread.
struct FileBody;

// Where one loop thread hears that blocks its bodies handed to the writer
// thread are on disk: the writer lists the files and rings the loop's wake
// descriptor once for each batch. Made, attached and read on the loop's
// thread; the writer touches it only under its own lock.
class WriteCompletions {
 public:
  explicit WriteCompletions(int wakeFd) noexcept : wakeFd_(wakeFd) {}
  WriteCompletions(const WriteCompletions&) = delete;
  WriteCompletions& operator=(const WriteCompletions&) = delete;
  ~WriteCompletions();

  // Bodies stored on the calling thread from now on report here, until
  // detach(), after which nothing reports here or rings the descriptor
  // (blocks still being written are then not reported at all).
  void attachToThisThread() noexcept;
  void detach() noexcept;
  // Moves the files whose blocks were written since the last call to `out`
  // (which must be empty). Each one is then passed to claim(), in order.
  void take(std::vector<FileBody*>& out);
  // The waiter named with BodyStore::notifyWhenWritten that still waits on
  // `file`, or null when its body has been released since; lets go of
  // `file`. Read each one just before waking it: waking one may release
  // another.
  static void* claim(FileBody* file) noexcept;

 private:
  friend class BodyWriter;
  int wakeFd_;
  // Guarded by the writer's lock.
  std::vector<FileBody*> done_;
  bool hungry_ = false;  // found no free block: rung when one comes back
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
//
// A loop thread never writes such a file itself: once dirty pages pile up,
// the kernel throttles writers for seconds, and every connection of the
// loop would wait. Bytes bound for a file are gathered in a block taken
// from a small pool shared by the process (writerBlocks of roomBytes), and
// a full block, or what a body has when its peer pauses or it ends, goes to
// one writer thread. Until the writer has put it on disk the body takes no
// more (Status::writing); the writer then tells the loop that stored it
// (see WriteCompletions). Closing the file, which may wait for the disk
// too, is left to the writer as well.
class BodyStore {
 public:
  static constexpr std::size_t smallBytes = 64 * 1024;
  // The most a room offers at once, and the size of a writer block.
  static constexpr std::size_t roomBytes = 64 * 1024;
  // Blocks in the writer's pool: at most this much memory holds bytes on
  // their way to files, however many bodies are in files.
  static constexpr std::size_t writerBlocks = 64;

  enum class Status : unsigned char {
    ok,
    wait,     // no storage now: nothing was stored; try again once budget or a block frees
    writing,  // the body's last block is still being written: try again once it is
    failed,   // the temporary file failed; failure() says how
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
  // in memory, all of them when the body may still bring them, so that
  // appending that many will not wait either; for a body in a file, the
  // rest of its block (reserve() makes sure of more). The bytes read into
  // it count once commit() takes them. The room is valid until the next
  // call on the store.
  [[nodiscard]] Status room(std::size_t want, std::span<char>& out) noexcept;
  // Takes the first `n` bytes of the last room.
  [[nodiscard]] Status commit(std::size_t n) noexcept;
  // Makes sure that appending up to `n` (at most roomBytes) more bytes will
  // not wait.
  [[nodiscard]] Status reserve(std::size_t n) noexcept {
    if (place_ != Place::file && capacity_ - filled_ >= std::min(n, most_ - filled_)) return Status::ok;
    return reserveMore(n);
  }
  // Stores `n` bytes from elsewhere: all of them, or none on wait, writing
  // and failed.
  [[nodiscard]] Status append(const char* bytes, std::size_t n) noexcept;
  // Hands the bytes gathered for a file so far to the writer, so that a
  // body whose peer has paused holds no block meanwhile.
  void flush() noexcept {
    if (block_ != nullptr) flushBlock();
  }
  // Makes the stored bytes readable as one view, valid until release().
  // For a body in a file: writing until its last block is on disk, failed
  // when a write failed or the file cannot be mapped.
  [[nodiscard]] Status finish(std::string_view& out) noexcept;
  // Names what the loop hands back (WriteCompletions::claim) once the block
  // being written is on disk; cleared by release().
  void notifyWhenWritten(void* waiter) noexcept;
  // Frees the body's memory or file and gives its budget back. A file and
  // a block still being written are left to the writer, which closes the
  // file once it is done with it.
  void release() noexcept {
    if (place_ != Place::none) releaseStorage();
  }

  std::size_t size() const noexcept { return filled_; }
  Place place() const noexcept { return place_; }
  const Error& failure() const noexcept { return failure_; }

  // For tests: while paused, the writer takes no block or file from its
  // queue. awaitWriter() returns once the queue is empty and nothing is
  // being written or closed.
  static void pauseWriter(bool paused);
  static void awaitWriter();
  // Blocks in the writer's pool that no body holds.
  static std::size_t freeWriterBlocks();

 private:
  BodyBudget& budget() const noexcept;
  Status reserveMore(std::size_t n) noexcept;
  // Makes room in memory, or moves the body to a file (with no room made
  // there yet).
  Status grow(std::size_t want) noexcept;
  Status growHeap(std::size_t capacity) noexcept;
  Status moveToFile() noexcept;
  // Makes sure the block has room for min(n, roomBytes) more bytes (that
  // the body may still bring), handing a fuller one to the writer first.
  Status fileRoom(std::size_t n) noexcept;
  // After bytes went into the block: a full block, or the body's last
  // bytes, go to the writer at once.
  void blockFilled() noexcept;
  void flushBlock() noexcept;
  void handOff() noexcept;
  Status fail(const char* what, int code) noexcept;
  void releaseStorage() noexcept;

  const BodyStoreSettings* settings_;
  Place place_ = Place::none;
  bool exact_ = false;
  std::size_t most_ = 0;
  std::size_t filled_ = 0;    // bytes taken, those still in the block included
  std::size_t capacity_ = 0;  // heap or mapping size
  std::size_t counted_ = 0;   // taken from the budget
  char* bytes_ = nullptr;     // heap block, anonymous mapping, or the file's mapping once finished
  FileBody* file_ = nullptr;
  char* block_ = nullptr;     // the writer block being filled
  std::size_t blockFill_ = 0;
  Error failure_;
};

}  // namespace web
