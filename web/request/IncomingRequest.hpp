#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

enum class BodyFraming : unsigned char { none, declaredLength, chunked };

// One request as read. The views point into the connection's read buffer (or
// into `storage`) and stay valid until the next request is read; containers
// keep their capacity from one request to the next.
struct IncomingRequest {
  std::string_view method;
  std::string_view target;
  std::string_view protocol;  // "HTTP/1.0" when the request line has none
  bool closeMark = false;     // the connection closes after the answer
  std::string_view host;
  std::string_view contentType;
  std::string_view userAgent;
  std::string_view expect;  // the last Expect value
  BodyFraming framing = BodyFraming::none;
  std::int64_t contentLength = -1;  // the declared length; -1 when none
  std::vector<HeaderField> headers;  // arrival order, canonical names
  std::vector<std::string_view> trailerNames;
  std::string body;
  // Owned bytes for views that must outlive the read buffer's contents.
  std::string storage;

  bool isHttp11() const noexcept { return protocol == "HTTP/1.1"; }
  bool expectsContinue() const noexcept { return expect == "100-continue"; }

  // Forgets the request, keeping every container's capacity.
  void clear() noexcept {
    method = target = protocol = host = contentType = userAgent = expect = {};
    closeMark = false;
    framing = BodyFraming::none;
    contentLength = -1;
    headers.clear();
    trailerNames.clear();
    body.clear();
    storage.clear();
  }
};

}  // namespace web
