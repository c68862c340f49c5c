// A first, minimal reader: request line, header fields, declared-length
// bodies. The complete rules replace it.
#include "web/request/RequestReader.hpp"

#include <algorithm>
#include <cstring>

namespace web {
namespace {

ReadOutcome fail(ReadErrorKind kind, Error e) { return {ReadStatus::failed, {kind, std::move(e)}}; }

ReadOutcome fromNetwork(const Error& e) {
  return fail(e.timedOut() ? ReadErrorKind::NetworkTimeout : ReadErrorKind::NetworkFailure, e);
}

}  // namespace

void RequestReader::reset() noexcept {
  scanned_ = 0;
  bodyRemaining_ = -1;
}

ReadOutcome RequestReader::readRequestHead(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                           bool firstRequest, bool wait) {
  for (;;) {
    std::string_view v = buf.view();
    const auto end = v.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      std::string_view head = v.substr(0, end + 2);
      const auto lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp1 == 0) {
        return fail(ReadErrorKind::MalformedRequest, Error::make("cannot find http request method"));
      }
      req.method = line.substr(0, sp1);
      if (sp2 == sp1) {
        req.target = line.substr(sp1 + 1);
        req.protocol = "HTTP/1.0";
      } else {
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.protocol = line.substr(sp2 + 1);
      }
      std::string_view rest = head.substr(lineEnd + 2);
      while (!rest.empty()) {
        const auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) {
          return fail(ReadErrorKind::MalformedRequest, Error::make("invalid header name"));
        }
        std::string_view name = h.substr(0, colon);
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "Host") {
          req.host = value;
        } else if (name == "Connection" && value == "close") {
          req.closeMark = true;
        } else if (name == "Content-Length") {
          req.framing = BodyFraming::declaredLength;
          req.contentLength = std::atoll(std::string(value).c_str());
        } else {
          if (name == "Expect") req.expect = value;
          req.headers.push_back({name, value});
        }
      }
      if (!req.isHttp11() && !req.closeMark) req.closeMark = true;
      buf.consume(end + 4);
      return {};
    }
    if (!wait) return {ReadStatus::incomplete, {}};
    if (buf.full()) {
      return fail(ReadErrorKind::HeaderBufferOverflow,
                  Error::make("small read buffer", ErrorKind::headerBufferOverflow));
    }
    buf.compact();
    ReadResult r = src.read(buf.space());
    switch (r.status) {
      case ReadResult::Status::data: buf.commit(r.size); break;
      case ReadResult::Status::wouldBlock: return {ReadStatus::wouldBlock, {}};
      case ReadResult::Status::endOfStream:
        if (buf.empty()) return {ReadStatus::quietClose, {}};
        return fail(ReadErrorKind::MalformedRequest, Error::endOfStream());
      case ReadResult::Status::failure:
        if (buf.empty() && !firstRequest) return {ReadStatus::quietClose, {}};
        return fromNetwork(r.failure);
    }
  }
}

ReadOutcome RequestReader::readRequestBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                           bool) {
  if (req.framing != BodyFraming::declaredLength) return {};
  if (req.contentLength > settings_->requestBodyLimit) {
    return fail(ReadErrorKind::BodyTooLarge, Error::make("body size exceeds the given limit", ErrorKind::bodyTooLarge));
  }
  if (bodyRemaining_ < 0) {
    bodyRemaining_ = req.contentLength;
    const auto take = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(bodyRemaining_));
    req.body.assign(buf.data(), take);
    buf.consume(take);
    bodyRemaining_ -= static_cast<std::int64_t>(take);
  }
  while (bodyRemaining_ > 0) {
    const std::size_t have = req.body.size();
    req.body.resize(have + static_cast<std::size_t>(bodyRemaining_));
    ReadResult r = src.read({req.body.data() + have, static_cast<std::size_t>(bodyRemaining_)});
    req.body.resize(have + (r.status == ReadResult::Status::data ? r.size : 0));
    switch (r.status) {
      case ReadResult::Status::data: bodyRemaining_ -= static_cast<std::int64_t>(r.size); break;
      case ReadResult::Status::wouldBlock: return {ReadStatus::wouldBlock, {}};
      case ReadResult::Status::endOfStream:
        return fail(ReadErrorKind::MalformedRequest, Error::make("unexpected EOF"));
      case ReadResult::Status::failure: return fromNetwork(r.failure);
    }
  }
  return {};
}

}  // namespace web
