#pragma once

#include <string>
#include <string_view>

#include "web/server/OutputBuffer.hpp"
#include "web/server/Response.hpp"

namespace web {

struct FramingSettings {
  bool sendDateHeader = true;
  bool sendDefaultContentType = true;
  // The "Server" value of an answer whose own is empty; empty: no "Server"
  // line in such an answer.
  std::string serverName{};
};

// Appends the answer's head and body to `out`: status line, Server (the
// answer's own, else the settings' serverName), Date,
// Content-Type, Content-Encoding, Content-Length, extra headers, Set-Cookie
// lines, "Connection: close", the empty line, then the body unless it is
// omitted. Sets `resp.contentLength` from the body as the framing rules say.
void frameResponse(Response& resp, OutputBuffer& out, const FramingSettings& settings);

}  // namespace web
