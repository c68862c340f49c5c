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

// One part of a multipart/form-data body; the views point into the body.
struct FormPart {
  std::string_view name;
  std::string_view fileName;     // as sent between the quotes; empty for a plain value
  std::string_view contentType;  // the part's Content-Type, empty when absent
  std::string_view data;
  bool isFile = false;  // the part named a file
};

// One request as read. The views point into the connection's read buffer (or
// into `storage`, or into `body` for the form) and stay valid until the next
// request is read; containers keep their capacity from one request to the
// next. The body's bytes belong to the reader that read them.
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
  std::vector<HeaderField> headers;  // arrival order, canonical names, trailers last
  std::vector<std::string_view> trailerNames;
  std::string_view body;
  // The parts of a multipart form read on arrival (`hasForm`); `body` keeps
  // the raw bytes they point into.
  std::vector<FormPart> form;
  bool hasForm = false;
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
    body = {};
    form.clear();
    hasForm = false;
    storage.clear();
  }

  // Calls `f(std::string_view&)` for every view the request holds, so that
  // they can be moved along with the bytes they point into.
  template <class F>
  void forEachView(F&& f) {
    for (std::string_view* v : {&method, &target, &protocol, &host, &contentType, &userAgent, &expect}) f(*v);
    for (HeaderField& h : headers) {
      f(h.name);
      f(h.value);
    }
    for (std::string_view& t : trailerNames) f(t);
    for (FormPart& p : form) {
      f(p.name);
      f(p.fileName);
      f(p.contentType);
      f(p.data);
    }
  }
};

}  // namespace web
