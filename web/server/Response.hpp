#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The answer being built for one request. Containers keep their capacity
// from one request of a connection to the next (see clear()).
struct Response {
  struct Header {
    std::string name;
    std::string value;
  };

  int status = 0;  // 0 is written as 200
  std::string reason;  // empty: taken from reasonPhrase
  std::string serverHeader;
  std::string contentType;
  std::string contentEncoding;
  std::optional<std::uint64_t> contentLength;
  std::vector<Header> extraHeaders;  // in order of first setting
  std::vector<std::string> cookies;
  bool closeConnection = false;
  std::string body;
  bool omitBody = false;

  // Sets a header: the name in canonical case, CR and LF in the value turned
  // into spaces; Content-Type, Content-Encoding, Server, Content-Length,
  // Connection and Set-Cookie go to their own fields; Date and
  // Transfer-Encoding are ignored; any other name replaces the value of the
  // entry of the same name or is appended.
  void setHeader(std::string_view name, std::string_view value);

  // Replaces the body with `text`, which may lie inside the body itself.
  void setBody(std::string_view text) {
    // Appending to an emptied body skips assign's general replacement,
    // which is only needed when `text` lies inside the body itself.
    const std::less_equal<const char*> notAfter;
    if (notAfter(body.data(), text.data()) && notAfter(text.data(), body.data() + body.size())) {
      body.assign(text);
      return;
    }
    body.clear();
    body.append(text);
  }

  // Returns the value of an extra header (by canonical name), or nullptr.
  const std::string* findHeader(std::string_view canonicalName) const noexcept;

  // Back to a fresh answer, keeping capacities.
  void clear() noexcept;
};

}  // namespace web
