#include "web/server/ResponseFramer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "web/base/StatusText.hpp"
#include "web/server/ServerDate.hpp"

namespace web {
namespace {

constexpr std::string_view defaultContentType = "text/plain; charset=utf-8";

bool hasNoBodyStatus(int status) noexcept { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The answer of nearly every request: status 200 with its standard reason,
// no header but the framing's own, the default content type. Its head is
// written straight into the output block.
bool isPlainAnswer(const Response& r, const FramingSettings& settings) noexcept {
  return (r.status == 0 || r.status == 200) && r.reason.empty() && r.serverHeader.empty() && r.contentType.empty() &&
         r.contentEncoding.empty() && r.extraHeaders.empty() && r.cookies.empty() && !r.contentLength.has_value() &&
         settings.sendDateHeader && settings.sendDefaultContentType && settings.serverName.empty();
}

// The longest head a plain answer can have.
constexpr std::size_t plainHeadMax = 160;

// Returns the date version of the text framed.
std::uint32_t framePlainAnswer(Response& resp, OutputBuffer& out) {
  constexpr std::string_view statusAndDate = "HTTP/1.1 200 OK\r\nDate: ";
  constexpr std::string_view typeAndLength = "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  constexpr std::string_view emptyLength = "\r\nContent-Length: 0";
  constexpr std::string_view closing = "\r\nConnection: close\r\n\r\n";
  const std::size_t bodySize = resp.body.size();
  char* const start = out.reserve(plainHeadMax + bodySize);
  char* p = start;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(statusAndDate);
  const std::uint32_t dateVersion = ServerDate::copyTo(p);
  p += ServerDate::size;
  if (bodySize != 0) {
    resp.contentLength = bodySize;
    put(typeAndLength);
    p = std::to_chars(p, p + 24, bodySize).ptr;
  } else if (!resp.omitBody) {
    resp.contentLength = 0;
    put(emptyLength);
  }
  put(resp.closeConnection ? closing : closing.substr(closing.size() - 4));
  if (!resp.omitBody) put(resp.body);
  out.commit(static_cast<std::size_t>(p - start));
  return dateVersion;
}

// The bytes of the last plain answer with a short body framed on this
// thread. The same body, flags and date text give the same bytes, so most
// answers of a busy thread are one copy.
constexpr std::size_t preparedBodyMax = 64;
struct PreparedAnswer {
  std::uint32_t dateVersion = 1;  // odd: matches no date text
  bool omitBody = false;
  bool closeConnection = false;
  // Full-width sizes: a copy whose size the compiler cannot bound is a call
  // of the library's copy, not a byte-by-byte string instruction.
  std::size_t bodySize = 0;
  std::size_t size = 0;
  char body[preparedBodyMax];
  char bytes[plainHeadMax + preparedBodyMax];
};

thread_local PreparedAnswer prepared;

// True when the `n` bytes at `a` and `b` are equal; n is at most
// preparedBodyMax.
inline bool sameShortBytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t x;
    std::uint64_t y;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Copies the prepared answer when it is the answer to `resp`; false when it
// is not.
[[gnu::always_inline]] inline bool copyPreparedAnswer(Response& resp, OutputBuffer& out) {
  const PreparedAnswer& p = prepared;
  const std::size_t bodySize = resp.body.size();
  if (p.dateVersion != ServerDate::version() || p.bodySize != bodySize || p.omitBody != resp.omitBody ||
      p.closeConnection != resp.closeConnection || !sameShortBytes(p.body, resp.body.data(), bodySize)) {
    return false;
  }
  if (bodySize != 0 || !resp.omitBody) resp.contentLength = bodySize;
  std::memcpy(out.reserve(p.size), p.bytes, p.size);
  out.commit(p.size);
  return true;
}

void prepareAnswer(Response& resp, OutputBuffer& out) {
  PreparedAnswer& p = prepared;
  const std::size_t bodySize = resp.body.size();
  char* const start = out.reserve(plainHeadMax + bodySize);
  const std::size_t before = out.size();
  p.dateVersion = framePlainAnswer(resp, out);
  p.size = out.size() - before;
  std::memcpy(p.bytes, start, p.size);
  std::memcpy(p.body, resp.body.data(), bodySize);
  p.bodySize = bodySize;
  p.omitBody = resp.omitBody;
  p.closeConnection = resp.closeConnection;
}

// Every answer that is not a copy of the prepared one.
[[gnu::noinline]] void frameAnew(Response& resp, OutputBuffer& out, const FramingSettings& settings);

}  // namespace

void frameResponse(Response& resp, OutputBuffer& out, const FramingSettings& settings) {
  const bool plain = isPlainAnswer(resp, settings) && out.room() >= plainHeadMax + resp.body.size();
  if (plain && resp.body.size() <= preparedBodyMax && copyPreparedAnswer(resp, out)) return;
  frameAnew(resp, out, settings);
}

namespace {

void frameAnew(Response& resp, OutputBuffer& out, const FramingSettings& settings) {
  if (isPlainAnswer(resp, settings) && out.room() >= plainHeadMax + resp.body.size()) {
    if (resp.body.size() <= preparedBodyMax) {
      prepareAnswer(resp, out);
    } else {
      framePlainAnswer(resp, out);
    }
    return;
  }
  const int status = resp.status == 0 ? 200 : resp.status;
  const bool noBodyStatus = hasNoBodyStatus(status);
  const bool omit = resp.omitBody || noBodyStatus;
  if (!noBodyStatus && (!omit || !resp.body.empty())) resp.contentLength = resp.body.size();

  // Everything but the body, the extra headers and the cookies fits a small
  // stack block; it is copied to the output in one piece.
  char head[256];
  char* p = head;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("HTTP/1.1 ");
  p = std::to_chars(p, p + 12, status).ptr;
  *p++ = ' ';
  const std::string_view reason = resp.reason.empty() ? reasonPhrase(status) : std::string_view(resp.reason);
  const bool smallReason = reason.size() <= 64;
  if (smallReason) {
    put(reason);
    put("\r\n");
  }
  out.append({head, static_cast<std::size_t>(p - head)});
  p = head;
  if (!smallReason) {
    out.append(reason);
    out.append("\r\n");
  }
  const std::string_view server = resp.serverHeader.empty() ? settings.serverName : resp.serverHeader;
  if (!server.empty()) {
    out.append("Server: ");
    out.append(server);
    out.append("\r\n");
  }
  if (settings.sendDateHeader) {
    put("Date: ");
    ServerDate::copyTo(p);
    p += ServerDate::size;
    put("\r\n");
  }
  const bool hasLength = resp.contentLength.has_value();
  if (!resp.contentType.empty()) {
    out.append({head, static_cast<std::size_t>(p - head)});
    p = head;
    out.append("Content-Type: ");
    out.append(resp.contentType);
    out.append("\r\n");
  } else if (hasLength && *resp.contentLength != 0 && settings.sendDefaultContentType) {
    put("Content-Type: ");
    put(defaultContentType);
    put("\r\n");
  }
  if (!resp.contentEncoding.empty()) {
    out.append({head, static_cast<std::size_t>(p - head)});
    p = head;
    out.append("Content-Encoding: ");
    out.append(resp.contentEncoding);
    out.append("\r\n");
  }
  if (hasLength) {
    put("Content-Length: ");
    p = std::to_chars(p, p + 24, *resp.contentLength).ptr;
    put("\r\n");
  }
  out.append({head, static_cast<std::size_t>(p - head)});
  for (const Response::Header& h : resp.extraHeaders) {
    out.append(h.name);
    out.append(": ");
    out.append(h.value);
    out.append("\r\n");
  }
  for (const std::string& c : resp.cookies) {
    out.append("Set-Cookie: ");
    out.append(c);
    out.append("\r\n");
  }
  out.append(resp.closeConnection ? std::string_view("Connection: close\r\n\r\n") : std::string_view("\r\n"));
  if (!omit) out.append(resp.body);
}

}  // namespace

}  // namespace web
