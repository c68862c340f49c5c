#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The system calls of the hot path, made directly. libc's wrappers of these
// calls are thread-cancellation points and pay for that bookkeeping on every
// call; this server never cancels a thread. Thread-sanitizer builds keep the
// wrappers, through which the sanitizer sees the loops synchronise.
namespace web::sys {

#if defined(__SANITIZE_THREAD__)
#define HELLO_DIRECT_SYSCALLS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELLO_DIRECT_SYSCALLS 0
#endif
#endif
#ifndef HELLO_DIRECT_SYSCALLS
#define HELLO_DIRECT_SYSCALLS 1
#endif

// Makes system call `number`; returns -1 with errno set on failure. On
// x86-64 it is the system call instruction itself: libc's generic syscall()
// first moves every argument one register along.
inline long call(long number, long a1, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0) noexcept {
#if defined(__x86_64__)
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  if (static_cast<unsigned long>(result) > static_cast<unsigned long>(-4096L)) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
#else
  return ::syscall(number, a1, a2, a3, a4, a5, a6);
#endif
}

inline ssize_t receive(int fd, void* buf, std::size_t len) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return call(SYS_recvfrom, fd, reinterpret_cast<long>(buf), static_cast<long>(len), 0, 0, 0);
#else
  return ::recv(fd, buf, len, 0);
#endif
}

inline ssize_t send(int fd, const void* buf, std::size_t len, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return call(SYS_sendto, fd, reinterpret_cast<long>(buf), static_cast<long>(len), flags, 0, 0);
#else
  return ::send(fd, buf, len, flags);
#endif
}

inline ssize_t sendMessage(int fd, const msghdr* msg, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return call(SYS_sendmsg, fd, reinterpret_cast<long>(msg), flags);
#else
  return ::sendmsg(fd, msg, flags);
#endif
}

inline int accept(int listenFd, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(call(SYS_accept4, listenFd, 0, 0, flags));
#else
  return ::accept4(listenFd, nullptr, nullptr, flags);
#endif
}

inline int close(int fd) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(call(SYS_close, fd, 0, 0));
#else
  return ::close(fd);
#endif
}

inline int waitForEvents(int epollFd, epoll_event* events, int max, int timeoutMs) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(call(SYS_epoll_pwait, epollFd, reinterpret_cast<long>(events), max, timeoutMs, 0, 8));
#else
  return ::epoll_wait(epollFd, events, max, timeoutMs);
#endif
}

}  // namespace web::sys
