#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace web {

// A connection's output buffer: a fixed block lent by the connection's loop,
// plus a spill string used only by an answer too large for the block. Bytes
// leave from the front (pending()/markSent()).
class OutputBuffer {
 public:
  void attach(char* storage, std::size_t capacity) noexcept {
    data_ = storage;
    capacity_ = capacity;
    size_ = sent_ = 0;
  }

  std::size_t capacity() const noexcept { return capacity_; }
  // Bytes appended and not yet sent.
  std::size_t size() const noexcept { return size_ + spill_.size() - sent_; }
  bool empty() const noexcept { return size() == 0; }
  // Room left in the block.
  std::size_t room() const noexcept { return spill_.empty() ? capacity_ - size_ : 0; }

  // Appends bytes; what does not fit in the block goes to the spill string.
  void append(std::string_view bytes) {
    const std::size_t n = bytes.size() < room() ? bytes.size() : room();
    std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
    if (n < bytes.size()) spill_.append(bytes.substr(n));
  }
  // A pointer to `n` writable bytes in the block (n <= room()); commit() after.
  char* reserve(std::size_t n) noexcept {
    assert(n <= room());
    (void)n;
    return data_ + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }

  // True when every unsent byte is in the block (nothing was spilled), as
  // blockPending() gives them.
  bool inBlockOnly() const noexcept { return spill_.empty(); }
  std::string_view blockPending() const noexcept { return {data_ + sent_, size_ - sent_}; }
  // Marks everything sent, when nothing was spilled.
  void markBlockSent() noexcept { size_ = sent_ = 0; }

  // Fills `iov` (two entries) with the unsent bytes; returns how many entries.
  int pending(iovec* iov) noexcept {
    int n = 0;
    if (sent_ < size_) iov[n++] = {data_ + sent_, size_ - sent_};
    const std::size_t spillSent = sent_ > size_ ? sent_ - size_ : 0;
    if (spillSent < spill_.size()) iov[n++] = {spill_.data() + spillSent, spill_.size() - spillSent};
    return n;
  }
  void markSent(std::size_t n) noexcept {
    sent_ += n;
    if (sent_ == size_ + spill_.size()) {
      size_ = sent_ = 0;
      if (spill_.capacity() > maxKeptSpill) {
        std::string().swap(spill_);
      } else {
        spill_.clear();
      }
    }
  }

 private:
  static constexpr std::size_t maxKeptSpill = 16 * 1024;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;  // bytes in the block
  std::size_t sent_ = 0;  // bytes of block then spill already sent
  std::string spill_;
};

}  // namespace web
