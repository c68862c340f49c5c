#pragma once

#include <string_view>

#include "web/server/OutputBuffer.hpp"
#include "web/server/Response.hpp"

namespace web {

struct FramingSettings {
  bool sendDateHeader = true;
  bool sendDefaultContentType = true;
};

// Appends the answer's head and body to `out`: status line, Server, Date,
// Content-Type, Content-Encoding, Content-Length, extra headers, Set-Cookie
// lines, "Connection: close", the empty line, then the body unless it is
// omitted. Sets `resp.contentLength` from the body as the framing rules say.
void frameResponse(Response& resp, OutputBuffer& out, const FramingSettings& settings);

}  // namespace web
