#include "web/request/BodyStore.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace web {
namespace {

constexpr std::size_t maxBudget = 64 * 1024 * 1024;
constexpr std::size_t firstHeapRoom = 16 * 1024;

std::size_t pageSize() noexcept {
  static const std::size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t roundToPages(std::size_t n) noexcept {
  const std::size_t page = pageSize();
  return (n + page - 1) / page * page;
}

const std::string& defaultTempDirectory() {
  static const std::string dir = [] {
    const char* env = std::getenv("TMPDIR");
    return std::string(env != nullptr && *env != '\0' ? env : "/var/tmp");
  }();
  return dir;
}

// An unnamed file in `dir`, removed by the system when the last descriptor
// or mapping goes; -1 when none can be made.
int openUnnamedFile(const std::string& dir) noexcept {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

std::size_t BodyBudget::defaultLimit(std::size_t physicalBytes) noexcept {
  return physicalBytes == 0 ? maxBudget : std::min(maxBudget, physicalBytes / 16);
}

BodyBudget& BodyBudget::process() noexcept {
  static BodyBudget budget(defaultLimit([] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<std::size_t>(pages) * pageSize() : std::size_t{0};
  }()));
  return budget;
}

bool BodyBudget::tryTake(std::size_t n) noexcept {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit_ || n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give(std::size_t n) noexcept {
  used_.fetch_sub(n, std::memory_order_relaxed);
  releases_.fetch_add(1, std::memory_order_release);
}

BodyBudget& BodyStore::budget() const noexcept {
  return settings_->budget != nullptr ? *settings_->budget : BodyBudget::process();
}

void BodyStore::begin(std::size_t most, bool exact) noexcept {
  release();
  failure_ = {};
  most_ = most;
  exact_ = exact;
}

// What a store and the writer share of a body in a file. The store's loop
// thread fills in a job (block, bytes, at) before queueing it; the writer
// reports through `writing` and `error`. Whoever drops the last reference
// frees it; the file itself is closed only by the writer.
struct FileBody {
  std::atomic<int> refs{1};
  int fd = -1;
  char* block = nullptr;
  std::size_t bytes = 0;
  std::size_t at = 0;
  char* mapping = nullptr;  // set once the body is finished
  std::size_t mapped = 0;
  std::atomic<bool> writing{false};
  int error = 0;  // of the last write; published by `writing` going false
  WriteCompletions* completions = nullptr;  // guarded by the writer's lock
  void* waiter = nullptr;                   // the owning loop thread only
};

namespace {

void letGo(FileBody* f) noexcept {
  if (f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
}

thread_local WriteCompletions* threadCompletions = nullptr;

// How long the writer has had nothing to do before the pages of its blocks
// go back to the system.
constexpr auto writerRest = std::chrono::seconds(1);

}  // namespace

// The one thread of the process that writes and closes bodies' temporary
// files, and the pool of blocks that carry bytes to it. Made on first use
// and kept for the life of the process.
class BodyWriter {
 public:
  static BodyWriter& get() {
    static BodyWriter* writer = new BodyWriter();
    return *writer;
  }
  static BodyWriter* ifStarted() noexcept { return started_.load(std::memory_order_acquire); }
  bool running() const noexcept { return running_; }

  // A free block, or null (the calling thread's loop is rung when one
  // comes back).
  char* takeBlock() noexcept {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      WriteCompletions* c = threadCompletions;
      if (c != nullptr && !c->hungry_) {
        c->hungry_ = true;
        hungry_.push_back(c);
      }
      return nullptr;
    }
    char* block = free_.back();
    free_.pop_back();
    touched_ = true;
    return block;
  }
  void giveBlock(char* block) noexcept {
    const std::lock_guard lock(mutex_);
    free_.push_back(block);
    ringHungry();
    // All blocks back: the writer may rest them.
    if (free_.size() == BodyStore::writerBlocks) work_.notify_one();
  }
  // Queues the job `f` holds; the queue holds a reference of its own.
  void write(FileBody* f) noexcept {
    f->refs.fetch_add(1, std::memory_order_relaxed);
    f->writing.store(true, std::memory_order_relaxed);
    queue(f, false);
  }
  // Queues the closing of `f`, with the store's reference.
  void close(FileBody* f) noexcept { queue(f, true); }
  void forget(WriteCompletions* c) noexcept {
    const std::lock_guard lock(mutex_);
    for (const Job& job : jobs_) {
      if (job.file->completions == c) job.file->completions = nullptr;
    }
    if (current_ != nullptr && current_->completions == c) current_->completions = nullptr;
    for (FileBody* f : c->done_) letGo(f);
    c->done_.clear();
    hungry_.erase(std::remove(hungry_.begin(), hungry_.end(), c), hungry_.end());
    c->hungry_ = false;
  }
  void take(WriteCompletions& c, std::vector<FileBody*>& out) {
    const std::lock_guard lock(mutex_);
    out.swap(c.done_);
  }
  std::size_t freeBlocks() {
    const std::lock_guard lock(mutex_);
    return free_.size();
  }
  void pause(bool paused) {
    const std::lock_guard lock(mutex_);
    paused_ = paused;
    work_.notify_all();
  }
  void awaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && current_ == nullptr; });
  }

 private:
  struct Job {
    FileBody* file;
    bool close;
  };

  BodyWriter() {
    const std::size_t size = BodyStore::writerBlocks * BodyStore::roomBytes;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      region_ = static_cast<char*>(p);
      for (std::size_t i = BodyStore::writerBlocks; i > 0; --i) free_.push_back(region_ + (i - 1) * BodyStore::roomBytes);
    }
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to write with: bodies beyond the budget wait for it
      // rather than go to files that would never be written.
    }
    started_.store(this, std::memory_order_release);
  }

  void queue(FileBody* f, bool close) noexcept {
    const std::lock_guard lock(mutex_);
    if (!close) f->completions = threadCompletions;
    jobs_.push_back({f, close});
    work_.notify_one();
  }

  void ring(WriteCompletions& c) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(c.wakeFd_, &one, sizeof one);
  }
  void ringHungry() noexcept {
    for (WriteCompletions* c : hungry_) {
      c->hungry_ = false;
      ring(*c);
    }
    hungry_.clear();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() || paused_) {
        current_ = nullptr;
        idle_.notify_all();
        if (touched_ && jobs_.empty() && free_.size() == BodyStore::writerBlocks) {
          if (work_.wait_for(lock, writerRest) == std::cv_status::timeout) rest(lock);
        } else {
          work_.wait(lock);
        }
        continue;
      }
      const Job job = jobs_.front();
      jobs_.pop_front();
      FileBody* f = job.file;
      current_ = f;
      lock.unlock();
      if (job.close) {
        if (f->mapping != nullptr) ::munmap(f->mapping, f->mapped);
        if (f->fd >= 0) ::close(f->fd);
        // Under the lock, once it is no longer current: forget() may be
        // looking at the current file.
        lock.lock();
        current_ = nullptr;
        letGo(f);
        continue;
      }
      const int error = writeAll(f->fd, f->block, f->bytes, f->at);
      lock.lock();
      current_ = nullptr;
      free_.push_back(f->block);
      ringHungry();
      f->block = nullptr;
      f->error = error;
      f->writing.store(false, std::memory_order_release);
      if (WriteCompletions* c = f->completions; c != nullptr) {
        if (c->done_.empty()) ring(*c);
        c->done_.push_back(f);  // with the queue's reference
      } else {
        letGo(f);
      }
    }
  }

  // Gives the pages of the idle pool back to the system. The blocks are
  // out of the pool meanwhile, so no loop can be filling one.
  void rest(std::unique_lock<std::mutex>& lock) {
    if (!jobs_.empty() || free_.size() != BodyStore::writerBlocks || region_ == nullptr) return;
    std::vector<char*> blocks;
    blocks.swap(free_);
    touched_ = false;
    lock.unlock();
    ::madvise(region_, BodyStore::writerBlocks * BodyStore::roomBytes, MADV_DONTNEED);
    lock.lock();
    free_.insert(free_.end(), blocks.begin(), blocks.end());
    ringHungry();
  }

  static int writeAll(int fd, const char* bytes, std::size_t n, std::size_t at) noexcept {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd, bytes, n, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      bytes += w;
      n -= static_cast<std::size_t>(w);
      at += static_cast<std::size_t>(w);
    }
    return 0;
  }

  static inline std::atomic<BodyWriter*> started_{nullptr};

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  FileBody* current_ = nullptr;  // being written or closed
  char* region_ = nullptr;
  std::vector<char*> free_;
  bool touched_ = false;  // blocks have been used since the pool last rested
  bool paused_ = false;
  bool running_ = false;  // set once, before the writer is published
  std::vector<WriteCompletions*> hungry_;
};

WriteCompletions::~WriteCompletions() { detach(); }

void WriteCompletions::attachToThisThread() noexcept { threadCompletions = this; }

void WriteCompletions::detach() noexcept {
  if (threadCompletions == this) threadCompletions = nullptr;
  if (BodyWriter* w = BodyWriter::ifStarted(); w != nullptr) w->forget(this);
}

void WriteCompletions::take(std::vector<FileBody*>& out) {
  if (BodyWriter* w = BodyWriter::ifStarted(); w != nullptr) w->take(*this, out);
}

void* WriteCompletions::claim(FileBody* file) noexcept {
  void* waiter = file->waiter;
  letGo(file);
  return waiter;
}

void BodyStore::pauseWriter(bool paused) { BodyWriter::get().pause(paused); }

std::size_t BodyStore::freeWriterBlocks() { return BodyWriter::get().freeBlocks(); }

void BodyStore::awaitWriter() {
  if (BodyWriter* w = BodyWriter::ifStarted(); w != nullptr) w->awaitIdle();
}

BodyStore::Status BodyStore::room(std::size_t want, std::span<char>& out) noexcept {
  want = std::min({want, roomBytes, most_ - filled_});
  if (want == 0) {
    out = {};
    return Status::ok;
  }
  if (place_ != Place::file) {
    if (capacity_ - filled_ < want) {
      if (const Status s = grow(want); s != Status::ok) return s;
    }
    if (place_ != Place::file) {
      out = {bytes_ + filled_, std::min(want, capacity_ - filled_)};
      return Status::ok;
    }
  }
  // A read needs no more than what is left of the block: it takes only
  // what it got.
  if (block_ == nullptr || blockFill_ == roomBytes) {
    if (const Status s = fileRoom(want); s != Status::ok) return s;
  }
  out = {block_ + blockFill_, std::min(want, roomBytes - blockFill_)};
  return Status::ok;
}

BodyStore::Status BodyStore::reserveMore(std::size_t n) noexcept {
  if (place_ != Place::file) {
    if (const Status s = grow(n); s != Status::ok || place_ != Place::file) return s;
  }
  return fileRoom(n);
}

BodyStore::Status BodyStore::commit(std::size_t n) noexcept {
  filled_ += n;
  if (place_ == Place::file) {
    blockFill_ += n;
    blockFilled();
  }
  return Status::ok;
}

BodyStore::Status BodyStore::append(const char* bytes, std::size_t n) noexcept {
  if (n == 0) return Status::ok;
  if (const Status s = reserve(n); s != Status::ok) return s;
  if (place_ == Place::file) {
    std::memcpy(block_ + blockFill_, bytes, n);
    blockFill_ += n;
    filled_ += n;
    blockFilled();
    return Status::ok;
  }
  std::memcpy(bytes_ + filled_, bytes, n);
  filled_ += n;
  return Status::ok;
}

BodyStore::Status BodyStore::finish(std::string_view& out) noexcept {
  if (place_ == Place::file && bytes_ == nullptr) {
    flush();
    if (file_->writing.load(std::memory_order_acquire)) return Status::writing;
    if (file_->error != 0) return fail("write the request body to a temporary file", file_->error);
    if (filled_ > 0) {
      void* p = ::mmap(nullptr, filled_, PROT_READ, MAP_SHARED, file_->fd, 0);
      if (p == MAP_FAILED) return fail("map the stored request body", errno);
      bytes_ = static_cast<char*>(p);
      file_->mapping = bytes_;
      file_->mapped = filled_;
      // The mapping keeps the file; its descriptor is not needed any more
      // (closing it is quick while the mapping holds the file).
      ::close(file_->fd);
      file_->fd = -1;
    }
  }
  out = {bytes_, filled_};
  return Status::ok;
}

void BodyStore::notifyWhenWritten(void* waiter) noexcept {
  if (file_ != nullptr) file_->waiter = waiter;
}

BodyStore::Status BodyStore::fileRoom(std::size_t n) noexcept {
  if (file_->writing.load(std::memory_order_acquire)) return Status::writing;
  if (file_->error != 0) return fail("write the request body to a temporary file", file_->error);
  const std::size_t need = std::min({n, roomBytes, most_ - filled_});
  if (block_ != nullptr) {
    if (roomBytes - blockFill_ >= need) return Status::ok;
    handOff();
    return Status::writing;
  }
  if (need == 0) return Status::ok;
  block_ = BodyWriter::get().takeBlock();
  return block_ != nullptr ? Status::ok : Status::wait;
}

void BodyStore::blockFilled() noexcept {
  if (blockFill_ == roomBytes || filled_ == most_) handOff();
}

void BodyStore::flushBlock() noexcept {
  if (blockFill_ > 0) {
    handOff();
    return;
  }
  BodyWriter::get().giveBlock(block_);
  block_ = nullptr;
}

void BodyStore::handOff() noexcept {
  FileBody& f = *file_;
  f.block = block_;
  f.bytes = blockFill_;
  f.at = filled_ - blockFill_;
  block_ = nullptr;
  blockFill_ = 0;
  BodyWriter::get().write(&f);
}

// Makes room for at least `want` more bytes (no more than the body may
// still bring).
BodyStore::Status BodyStore::grow(std::size_t want) noexcept {
  const std::size_t need = filled_ + std::min(want, most_ - filled_);
  const bool large = exact_ ? most_ > smallBytes : need > smallBytes;
  if (!large) {
    const std::size_t cap = exact_ ? most_ : smallBytes;
    return growHeap(std::max(need, std::min(cap, std::max(firstHeapRoom, capacity_ * 2))));
  }
  // The whole possible size at once: a body in memory never waits for more.
  // What its heap block counts passes to the mapping.
  const std::size_t size = roundToPages(most_);
  const std::size_t extra = size - counted_;
  if (budget().tryTake(extra)) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
      if (filled_ > 0) std::memcpy(p, bytes_, filled_);
      std::free(bytes_);
      place_ = Place::memory;
      bytes_ = static_cast<char*>(p);
      capacity_ = size;
      counted_ = size;
      return Status::ok;
    }
    budget().give(extra);
  }
  return moveToFile();
}

BodyStore::Status BodyStore::growHeap(std::size_t capacity) noexcept {
  void* p = std::realloc(bytes_, capacity);
  if (p == nullptr) return Status::wait;
  // Small bodies never wait for the budget, but they count, so that many
  // of them leave less for large ones.
  budget().take(capacity - capacity_);
  counted_ += capacity - capacity_;
  place_ = Place::heap;
  bytes_ = static_cast<char*>(p);
  capacity_ = capacity;
  return Status::ok;
}

BodyStore::Status BodyStore::moveToFile() noexcept {
  if (!BodyWriter::get().running()) return Status::wait;
  // What the heap holds goes on in a writer block.
  char* block = nullptr;
  if (filled_ > 0) {
    block = BodyWriter::get().takeBlock();
    if (block == nullptr) return Status::wait;
  }
  const auto giveUp = [block](int fd) {
    if (fd >= 0) ::close(fd);
    if (block != nullptr) BodyWriter::get().giveBlock(block);
    return Status::wait;
  };
  const int fd = openUnnamedFile(settings_->tempDirectory.empty() ? defaultTempDirectory() : settings_->tempDirectory);
  if (fd < 0) return giveUp(fd);
  // Disk for the whole possible size now, so that running out of space
  // shows here, where the body can still wait, and not in a later write.
  if (::fallocate(fd, 0, 0, static_cast<off_t>(most_)) != 0 && (errno == ENOSPC || errno == EDQUOT)) return giveUp(fd);
  auto* file = new (std::nothrow) FileBody;
  if (file == nullptr) return giveUp(fd);
  file->fd = fd;
  const std::size_t filled = filled_;
  if (filled > 0) std::memcpy(block, bytes_, filled);
  releaseStorage();
  place_ = Place::file;
  file_ = file;
  filled_ = filled;
  block_ = block;
  blockFill_ = filled;
  return Status::ok;
}

BodyStore::Status BodyStore::fail(const char* what, int code) noexcept {
  failure_ = Error::network(std::string("cannot ").append(what).append(": ").append(std::strerror(code)), false);
  return Status::failed;
}

void BodyStore::releaseStorage() noexcept {
  switch (place_) {
    case Place::heap:
      std::free(bytes_);
      break;
    case Place::memory:
      ::munmap(bytes_, capacity_);
      break;
    case Place::file:
      if (block_ != nullptr) BodyWriter::get().giveBlock(block_);
      file_->waiter = nullptr;
      // Closing a file whose pages are still being written back waits for
      // them: the writer does it, after any block of it still queued.
      BodyWriter::get().close(file_);
      break;
    case Place::none:
      break;
  }
  if (counted_ > 0) budget().give(counted_);
  place_ = Place::none;
  bytes_ = nullptr;
  file_ = nullptr;
  block_ = nullptr;
  filled_ = capacity_ = counted_ = blockFill_ = 0;
}

}  // namespace web
