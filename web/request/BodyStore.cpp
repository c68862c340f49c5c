#include "web/request/BodyStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

// Bytes bound for a file pass through here on their way from the socket.
// One block per loop thread, made on first use and kept: a file body is
// written from it before the loop reads anything else.
char* stagingBlock() noexcept {
  thread_local char* block = nullptr;
  if (block == nullptr) {
    void* p = ::mmap(nullptr, BodyStore::roomBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) block = static_cast<char*>(p);
  }
  return block;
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

BodyStore::Status BodyStore::room(std::size_t want, std::span<char>& out) noexcept {
  want = std::min({want, roomBytes, most_ - filled_});
  if (want == 0) {
    out = {};
    return Status::ok;
  }
  if (const Status s = reserve(want); s != Status::ok) return s;
  if (place_ == Place::file) {
    char* block = stagingBlock();
    if (block == nullptr) return Status::wait;
    out = {block, want};
    return Status::ok;
  }
  out = {bytes_ + filled_, std::min(want, capacity_ - filled_)};
  return Status::ok;
}

BodyStore::Status BodyStore::commit(std::size_t n) noexcept {
  if (place_ == Place::file) {
    if (const Status s = writeAt(stagingBlock(), n, filled_); s != Status::ok) return s;
  }
  filled_ += n;
  return Status::ok;
}

BodyStore::Status BodyStore::append(const char* bytes, std::size_t n) noexcept {
  if (n == 0) return Status::ok;
  if (const Status s = reserve(n); s != Status::ok) return s;
  if (place_ == Place::file) {
    if (const Status s = writeAt(bytes, n, filled_); s != Status::ok) return s;
  } else {
    std::memcpy(bytes_ + filled_, bytes, n);
  }
  filled_ += n;
  return Status::ok;
}

BodyStore::Status BodyStore::finish(std::string_view& out) noexcept {
  if (place_ == Place::file && mapped_ < filled_) {
    void* p = ::mmap(nullptr, filled_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return fail("map the stored request body", errno);
    bytes_ = static_cast<char*>(p);
    mapped_ = filled_;
    // The mapping keeps the file; its descriptor is not needed any more.
    ::close(fd_);
    fd_ = -1;
  }
  out = {bytes_, filled_};
  return Status::ok;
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
  const int fd = openUnnamedFile(settings_->tempDirectory.empty() ? defaultTempDirectory() : settings_->tempDirectory);
  if (fd < 0) return Status::wait;
  // Disk for the whole possible size now, so that running out of space
  // shows here, where the body can still wait, and not in a later write.
  if (::fallocate(fd, 0, 0, static_cast<off_t>(most_)) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    ::close(fd);
    return Status::wait;
  }
  const std::size_t filled = filled_;
  if (filled > 0) {
    std::size_t done = 0;
    while (done < filled) {
      const ssize_t n = ::pwrite(fd, bytes_ + done, filled - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int code = n < 0 ? errno : EIO;
        ::close(fd);
        return fail("write the request body to a temporary file", code);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  releaseStorage();
  place_ = Place::file;
  fd_ = fd;
  filled_ = filled;
  return Status::ok;
}

BodyStore::Status BodyStore::writeAt(const char* bytes, std::size_t n, std::size_t at) noexcept {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, bytes, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write the request body to a temporary file", w < 0 ? errno : EIO);
    bytes += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::size_t>(w);
  }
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
      if (mapped_ > 0) ::munmap(bytes_, mapped_);
      if (fd_ >= 0) ::close(fd_);
      break;
    case Place::none:
      break;
  }
  if (counted_ > 0) budget().give(counted_);
  place_ = Place::none;
  bytes_ = nullptr;
  filled_ = capacity_ = counted_ = mapped_ = 0;
  fd_ = -1;
}

}  // namespace web
