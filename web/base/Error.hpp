#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace web {

// What an error is, for the tests that look through a chain of causes.
enum class ErrorKind : std::uint8_t {
  plain,                 // nothing more than its text
  status,                // carries an HTTP status code (see StatusError)
  network,               // a failed socket operation; may report a time-out
  endOfStream,           // the peer ended the stream ("EOF")
  headerBufferOverflow,  // a head or trailer section did not fit its buffer
  bodyTooLarge,          // a declared or received body above the limit
};

// An error value: a text and an optional cause. A default-made Error means
// success; any other converts to true, so `if (Error e = f()) return e;`.
// Copies share one immutable node, so errors are cheap to pass around.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // Returns an error with this text and no cause.
  static Error make(std::string text, ErrorKind kind = ErrorKind::plain, int code = 0);
  // Returns a network error; `timedOut` marks a failure that reports a time-out.
  static Error network(std::string text, bool timedOut);
  // Returns the end-of-stream error, whose text is "EOF".
  static Error endOfStream();
  // Returns an error whose text is `format` with its first "%w" replaced by
  // the text of `cause`, and which keeps `cause` reachable as its cause.
  static Error wrap(std::string_view format, Error cause, ErrorKind kind = ErrorKind::plain);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole text; empty for success.
  std::string_view text() const noexcept;
  ErrorKind kind() const noexcept;
  // The status code of a status error; 0 otherwise.
  int code() const noexcept;
  // True for a network error that reported a time-out.
  bool timedOut() const noexcept;
  // The cause; a success value when there is none.
  const Error& cause() const noexcept;

  // Returns the first error of the chain (this one, then each cause in turn)
  // for which `pred` holds, or nullptr. The pointer lives as long as *this.
  template <class Pred>
  const Error* find(Pred pred) const {
    for (const Error* e = this; *e; e = &e->cause()) {
      if (pred(*e)) return e;
    }
    return nullptr;
  }
  // True when this error or one of its causes has `kind`.
  bool isOrWraps(ErrorKind kind) const {
    return find([kind](const Error& e) { return e.kind() == kind; }) != nullptr;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace web
