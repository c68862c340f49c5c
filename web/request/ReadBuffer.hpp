#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

namespace web {

// A connection's fixed-size input buffer. It does not own its storage: the
// connection lends it one block while it has unread bytes and takes it back
// when idle. Bytes [begin, end) are received and not yet consumed.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(char* storage, std::size_t capacity) noexcept { attach(storage, capacity); }

  void attach(char* storage, std::size_t capacity) noexcept {
    data_ = storage;
    capacity_ = capacity;
    begin_ = end_ = 0;
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // Unconsumed bytes. Views into them stay valid until the next compact().
  char* data() noexcept { return data_ + begin_; }
  const char* data() const noexcept { return data_ + begin_; }
  std::string_view view() const noexcept { return {data_ + begin_, end_ - begin_}; }

  // Free room after the unconsumed bytes.
  std::span<char> space() noexcept { return {data_ + end_, capacity_ - end_}; }
  void commit(std::size_t n) noexcept {
    assert(n <= capacity_ - end_);
    end_ += n;
  }
  void consume(std::size_t n) noexcept {
    assert(n <= size());
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Consumes `n` bytes but leaves the free room where it is, even when
  // nothing is left, so the consumed bytes stay intact (and views into them
  // valid) until the next compact().
  void skip(std::size_t n) noexcept {
    assert(n <= size());
    begin_ += n;
  }
  // The whole block, consumed bytes and free room included.
  std::string_view block() const noexcept { return {data_, capacity_}; }
  // Moves the unconsumed bytes to the front so space() is as large as it gets.
  void compact() noexcept {
    if (begin_ == 0) return;
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // True when every byte of the buffer holds unconsumed data.
  bool full() const noexcept { return size() == capacity_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace web
