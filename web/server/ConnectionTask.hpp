#pragma once

#include <coroutine>
#include <exception>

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
  };
  std::coroutine_handle<promise_type> handle;
};

}  // namespace web
