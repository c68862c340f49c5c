#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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

inline ssize_t receive(int fd, void* buf, std::size_t len) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return ::syscall(SYS_recvfrom, fd, buf, len, 0, nullptr, nullptr);
#else
  return ::recv(fd, buf, len, 0);
#endif
}

inline ssize_t send(int fd, const void* buf, std::size_t len, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return ::syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
#else
  return ::send(fd, buf, len, flags);
#endif
}

inline ssize_t sendMessage(int fd, const msghdr* msg, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return ::syscall(SYS_sendmsg, fd, msg, flags);
#else
  return ::sendmsg(fd, msg, flags);
#endif
}

inline int accept(int listenFd, int flags) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(::syscall(SYS_accept4, listenFd, nullptr, nullptr, flags));
#else
  return ::accept4(listenFd, nullptr, nullptr, flags);
#endif
}

inline int close(int fd) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(::syscall(SYS_close, fd));
#else
  return ::close(fd);
#endif
}

inline int waitForEvents(int epollFd, epoll_event* events, int max, int timeoutMs) noexcept {
#if HELLO_DIRECT_SYSCALLS
  return static_cast<int>(::syscall(SYS_epoll_pwait, epollFd, events, max, timeoutMs, nullptr, 8));
#else
  return ::epoll_wait(epollFd, events, max, timeoutMs);
#endif
}

}  // namespace web::sys
