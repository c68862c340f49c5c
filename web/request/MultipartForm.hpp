#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "web/base/Error.hpp"
#include "web/request/IncomingRequest.hpp"

namespace web {

// Returns the boundary of a content type that announces a multipart form
// read on arrival: the value starts with "multipart/form-data" directly
// followed by ";" and parameters (";"-separated, leading spaces skipped),
// one of which is a lower-case "boundary" with a non-empty value (double
// quotes around it removed). Returns an empty view otherwise.
[[nodiscard]] std::string_view multipartFormBoundary(std::string_view contentType) noexcept;

// The most parts a form may have.
inline constexpr std::size_t maxFormParts = 1000;

// Reads a whole multipart/form-data body (RFC 7578) whose parts are
// delimited by `boundary`, appending its named form-data parts to `parts`
// as views into `body`. Lines may end in CR LF or LF alone; the preamble
// before the first delimiter and the epilogue after the closing one are
// ignored, and so are parts without a form-data disposition or a name.
// Fails with "multipart: NextPart: EOF" when the body ends before the
// closing delimiter line, and with other "multipart: " texts for malformed
// parts or more than maxFormParts parts.
[[nodiscard]] Error readMultipartForm(std::string_view body, std::string_view boundary, std::vector<FormPart>& parts);

}  // namespace web
