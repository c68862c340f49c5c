/*
 * Reads multipart/form-data bodies held wholly in memory, returning parts as views into the body,
 * and extracts the boundary from a Content-Type value. readMultipartForm walks the body line by
 * line with lineAt. It skips the preamble up to the first delimiter line. For each part it reads
 * header lines up to an empty line, then scans ahead to the next delimiter to bound the content.
 * lineDelimiter and delimiterKind tell delimiter lines from content, and readDispositionParams
 * takes the name and filename from the disposition.
 */
#include "web/request/MultipartForm.hpp"

#include <cstring>
#include <string>

#include "web/base/CharClass.hpp"
#include "web/base/ListItems.hpp"

namespace web {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Every premature end of the body yields this wrapped end-of-stream error.
Error truncated() {
  return Error::wrap("multipart: NextPart: %w", Error::endOfStream());
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && chars::isBlank[static_cast<unsigned char>(s.front())]) s.remove_prefix(1);
  while (!s.empty() && chars::isBlank[static_cast<unsigned char>(s.back())]) s.remove_suffix(1);
  return s;
}

bool onlyBlanks(std::string_view s) { return trimBlanks(s).empty(); }

// What a delimiter line is, from the bytes after "--" and the boundary up to
// the line end.
enum class Delimiter : unsigned char { none, part, closing };

// Blanks may trail the boundary. E.g. with boundary "xyz", "--xyz-- " leaves "-- " and closes,
// "--xyz" leaves "" and starts a part, and "--xyzq" leaves "q" and is content.
Delimiter delimiterKind(std::string_view afterBoundary) {
  if (afterBoundary.size() >= 2 && afterBoundary[0] == '-' && afterBoundary[1] == '-') {
    return onlyBlanks(afterBoundary.substr(2)) ? Delimiter::closing : Delimiter::none;
  }
  return onlyBlanks(afterBoundary) ? Delimiter::part : Delimiter::none;
}

// The line at `at` without its line end, and where the next line starts
// (npos when the body ends without a line feed).
struct BodyLine {
  std::string_view text;
  std::size_t next = npos;
};

// One carriage return is stripped so that CR LF and LF lines read alike. Callers keep `at` within
// the body, since substr throws past its end.
BodyLine lineAt(std::string_view body, std::size_t at) {
  const auto lf = body.find('\n', at);
  std::string_view text = body.substr(at, lf == npos ? npos : lf - at);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, lf == npos ? npos : lf + 1};
}

// The kind of delimiter a line is.
Delimiter lineDelimiter(std::string_view line, std::string_view boundary) {
  // A line shorter than "--" plus the boundary can't be a delimiter, and the check keeps the
  // indexing in range.
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.substr(2, boundary.size()) != boundary) {
    return Delimiter::none;
  }
  return delimiterKind(line.substr(2 + boundary.size()));
}

// Reads the parameters of a Content-Disposition value after its type.
void readDispositionParams(std::string_view params, std::string_view& name, std::string_view& fileName, bool& hasFileName) {
  // A key with no "=" is dropped. The next pass skips the ";", so the loop always advances. A
  // later name or filename replaces an earlier one. E.g. ` name="f"; filename=a.txt` gives name f,
  // fileName a.txt and hasFileName true.
  std::size_t i = 0;
  while (i < params.size()) {
    while (i < params.size() && (params[i] == ';' || chars::isBlank[static_cast<unsigned char>(params[i])])) ++i;
    const std::size_t keyBegin = i;
    while (i < params.size() && params[i] != '=' && params[i] != ';') ++i;
    const std::string_view key = trimBlanks(params.substr(keyBegin, i - keyBegin));
    if (i >= params.size() || params[i] != '=') continue;
    ++i;
    while (i < params.size() && chars::isBlank[static_cast<unsigned char>(params[i])]) ++i;
    std::string_view value;
    if (i < params.size() && params[i] == '"') {
      const std::size_t valueBegin = ++i;
      while (i < params.size() && params[i] != '"') i += params[i] == '\\' ? 2 : 1;
      // A backslash as the last byte steps `i` two past, so it is pulled back to the end. An
      // unclosed quote runs to the end.
      if (i > params.size()) i = params.size();
      value = params.substr(valueBegin, i - valueBegin);
      if (i < params.size()) ++i;
    } else {
      const std::size_t valueBegin = i;
      while (i < params.size() && params[i] != ';') ++i;
      value = trimBlanks(params.substr(valueBegin, i - valueBegin));
    }
    if (chars::equalsIgnoringCase(key, "name")) {
      name = value;
    } else if (chars::equalsIgnoringCase(key, "filename")) {
      fileName = value;
      hasFileName = true;
    }
  }
}

}  // namespace

std::string_view multipartFormBoundary(std::string_view contentType) noexcept {
  constexpr std::string_view type = "multipart/form-data;";
  if (contentType.substr(0, type.size()) != type) return {};
  std::string_view params = contentType.substr(type.size());
  while (!params.empty()) {
    // Matching is case-sensitive, and no space may come before the first ";".
    const std::string_view param = trimLeadingSpaces(nextListItem(params, ';'));
    constexpr std::string_view key = "boundary=";
    if (param.substr(0, key.size()) == key) {
      std::string_view value = param.substr(key.size());
      // A quoted empty value becomes empty and is skipped, so a later boundary parameter may still
      // win.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  return {};
}

Error readMultipartForm(std::string_view body, std::string_view boundary, std::vector<FormPart>& parts) {
  // The first delimiter line; what comes before it is preamble.
  std::size_t at = 0;
  Delimiter delimiter = Delimiter::none;
  while (true) {
    // A body that ends before any delimiter line, including an empty one, is truncated.
    if (at == npos || at >= body.size()) return truncated();
    const BodyLine line = lineAt(body, at);
    delimiter = lineDelimiter(line.text, boundary);
    // A closing delimiter before any part gives no parts and no error.
    if (delimiter == Delimiter::closing) return {};
    if (delimiter == Delimiter::part) {
      at = line.next;
      break;
    }
    at = line.next;
  }

  std::size_t count = 0;
  while (true) {
    if (at == npos) return truncated();
    // Counted before the part is read, so unnamed or non-form-data parts count toward maxFormParts
    // too.
    if (++count > maxFormParts) return Error::make("multipart: NextPart: too many parts");

    // The part's header lines, up to an empty line.
    std::string_view disposition;
    std::string_view contentType;
    while (true) {
      if (at >= body.size()) return truncated();
      const BodyLine line = lineAt(body, at);
      // A header line with no line feed means the body ended inside the headers.
      if (line.next == npos) return truncated();
      at = line.next;
      if (line.text.empty()) break;
      const auto colon = line.text.find(':');
      // Folded continuation lines, which start with a blank, and lines with no name are refused.
      // For repeated headers the last one wins.
      if (colon == npos || colon == 0 || chars::isBlank[static_cast<unsigned char>(line.text[0])]) {
        return Error::make("multipart: NextPart: malformed MIME header line");
      }
      const std::string_view name = line.text.substr(0, colon);
      const std::string_view value = trimBlanks(line.text.substr(colon + 1));
      if (chars::equalsIgnoringCase(name, "Content-Disposition")) {
        disposition = value;
      } else if (chars::equalsIgnoringCase(name, "Content-Type")) {
        contentType = value;
      }
    }

    // The content runs up to the next delimiter line; the line break before
    // that line belongs to the delimiter. A delimiter right after the empty
    // line leaves the content empty.
    const std::size_t contentBegin = at;
    std::size_t lineBegin = at;
    std::size_t contentEnd = at;
    while (true) {
      const BodyLine line = lineAt(body, lineBegin);
      delimiter = lineDelimiter(line.text, boundary);
      // A part delimiter counts only when a line follows it. A part delimiter as the very last
      // line is read as content, and the search then fails as truncated.
      if (delimiter == Delimiter::closing || (delimiter == Delimiter::part && line.next != npos)) {
        // Content ends before the line break preceding the delimiter: one LF, plus a CR before it.
        // E.g. content at 100 and delimiter line at 110 give contentEnd 109, or 108 when body[108]
        // is CR. A delimiter right at contentBegin leaves the content empty.
        if (lineBegin > contentBegin) {
          contentEnd = lineBegin - 1;
          if (contentEnd > contentBegin && body[contentEnd - 1] == '\r') --contentEnd;
        }
        at = line.next;
        break;
      }
      if (line.next == npos) return truncated();
      lineBegin = line.next;
    }

    // Parts whose disposition isn't form-data, has no parameters or has no name are read over but
    // not kept.
    const auto semi = disposition.find(';');
    if (chars::equalsIgnoringCase(trimBlanks(disposition.substr(0, semi)), "form-data") && semi != npos) {
      FormPart part;
      readDispositionParams(disposition.substr(semi + 1), part.name, part.fileName, part.isFile);
      if (!part.name.empty()) {
        part.contentType = contentType;
        part.data = body.substr(contentBegin, contentEnd - contentBegin);
        parts.push_back(part);
      }
    }
    // After a part delimiter, `at` is the line after it, where the next part's headers start.
    if (delimiter == Delimiter::closing) return {};
  }
}

}  // namespace web
