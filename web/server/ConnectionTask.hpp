#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>

#include "web/server/BlockCache.hpp"

namespace web {

// The coroutine type of a connection's task. It starts suspended, is resumed
// by its event loop, and frees its frame when it ends.
struct ConnectionTask {
  struct promise_type {
    ConnectionTask get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }

    // Every connection's task has a frame of the same size: the loop's
    // thread keeps the freed ones.
    static void* operator new(std::size_t size) {
      void* frame = BlockCache<ConnectionTask>::take(size);
      if (frame == nullptr) throw std::bad_alloc();
      return frame;
    }
    static void operator delete(void* frame, std::size_t size) noexcept {
      BlockCache<ConnectionTask>::give(frame, size);
    }
  };
  std::coroutine_handle<promise_type> handle;
};

}  // namespace web
