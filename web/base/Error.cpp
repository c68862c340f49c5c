/*
 * Gives Error a shared, immutable Node. Every factory allocates a const Node holding the text,
 * cause, kind, code and timeout flag. Each accessor answers from that Node, or for an Error
 * without one gives empty text, the plain kind, zero, false, and noError as its cause.
 */
#include "web/base/Error.hpp"

namespace web {

struct Error::Node {
  std::string text;
  Error cause;
  ErrorKind kind = ErrorKind::plain;
  int code = 0;
  bool timedOut = false;
};

namespace {
const Error noError;
}  // namespace

Error Error::make(std::string text, ErrorKind kind, int code) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), kind, code, false}));
}

Error Error::network(std::string text, bool timedOut) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), Error(), ErrorKind::network, 0, timedOut}));
}

Error Error::endOfStream() {
  // Built once; each call returns a copy that shares the same Node.
  static const Error eof = make("EOF", ErrorKind::endOfStream);
  return eof;
}

Error Error::wrap(std::string_view format, Error cause, ErrorKind kind) {
  std::string text;
  // Only the first "%w" is replaced by the cause's text. A format without one is used as it
  // stands, though the cause is still kept.
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = format;
  } else {
    const std::string_view causeText = cause.text();
    // The format holds "%w" here, so size() - 2 cannot wrap.
    text.reserve(format.size() - 2 + causeText.size());
    text.append(format.substr(0, at)).append(causeText).append(format.substr(at + 2));
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), kind, 0, false}));
}

std::string_view Error::text() const noexcept { return node_ ? std::string_view(node_->text) : std::string_view(); }
ErrorKind Error::kind() const noexcept { return node_ ? node_->kind : ErrorKind::plain; }
int Error::code() const noexcept { return node_ ? node_->code : 0; }
bool Error::timedOut() const noexcept { return node_ && node_->timedOut; }
const Error& Error::cause() const noexcept { return node_ ? node_->cause : noError; }

}  // namespace web
