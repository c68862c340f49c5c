#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define HELLO_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELLO_BLOCK_CACHE 0
#endif
#endif
#ifndef HELLO_BLOCK_CACHE
#define HELLO_BLOCK_CACHE 1
#endif

namespace web {

// A per-thread cache of freed blocks of one size, for the objects every new
// connection makes and frees (the Connection and its task's frame): taking a
// block back costs a few instructions where the heap costs a few hundred for
// the pair. Each thread keeps at most `limit` blocks; a block freed on another
// thread than the one that took it (a connection handed to another loop)
// joins that thread's cache. Address-sanitizer builds use the heap alone, so
// that a use after free is still caught.
template <typename Owner, std::size_t limit = 256>
class BlockCache {
 public:
  // Returns a block of `size` bytes, or null when there is no memory.
  static void* take(std::size_t size) noexcept {
#if HELLO_BLOCK_CACHE
    Cache& c = cache();
    if (size == c.size && c.head != nullptr) {
      Node* n = c.head;
      c.head = n->next;
      --c.count;
      return n;
    }
#endif
    return ::operator new(size, std::nothrow);
  }

  // Gives back a block `take` returned for the same `size`.
  static void give(void* block, std::size_t size) noexcept {
#if HELLO_BLOCK_CACHE
    Cache& c = cache();
    if (c.size == 0 && size >= sizeof(Node)) c.size = size;
    if (size == c.size && c.count < limit) {
      auto* n = static_cast<Node*>(block);
      n->next = c.head;
      c.head = n;
      ++c.count;
      return;
    }
#else
    (void)size;
#endif
    ::operator delete(block);
  }

 private:
  struct Node {
    Node* next;
  };
  struct Cache {
    Node* head = nullptr;
    std::size_t size = 0;
    std::size_t count = 0;
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache() {
      while (head != nullptr) {
        Node* n = head;
        head = n->next;
        ::operator delete(n);
      }
    }
  };

  static Cache& cache() noexcept {
    thread_local Cache c;
    return c;
  }
};

}  // namespace web
