#include "web/request/HeadParser.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "web/base/CharClass.hpp"
#include "web/base/ContentLength.hpp"
#include "web/base/ListItems.hpp"
#include "web/request/Quote.hpp"
#include "web/request/TrailerParser.hpp"

namespace web {
namespace {

using namespace std::string_view_literals;

Error quotingError(std::string_view text, std::string_view bytes) {
  std::string s(text);
  appendQuoted(s, bytes);
  return Error::make(std::move(s));
}

// True when a comma-separated list holds `token` (spaces around items
// trimmed, letters compared without regard to case).
bool listHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    if (chars::equalsIgnoringCase(trimSpaces(nextListItem(list, ',')), token)) return true;
  }
  return false;
}

// Puts the name of every line of data[begin, end) into canonical case; each
// line holds a colon.
void canonicalizeNames(char* data, std::size_t begin, std::size_t end) {
  while (begin < end) {
    const auto* colon = static_cast<const char*>(std::memchr(data + begin, ':', end - begin));
    const auto nameEnd = static_cast<std::size_t>(colon - data);
    chars::canonicalizeName(data + begin, nameEnd - begin);
    begin = static_cast<std::size_t>(static_cast<const char*>(std::memchr(colon, '\n', end - nameEnd)) - data) + 1;
  }
}

// How a byte of a plain field line's name is seen while searching for its
// colon: whether it ends the name (the colon, white space, which a plain
// name does not hold, or the line feed) and whether it is an upper- or
// lower-case letter. The high half names the letter case that the next byte
// may not have in canonical case: lower case after a hyphen, upper case
// after anything else.
enum NameByte : unsigned char { endsName = 1, upperLetter = 2, lowerLetter = 4 };

inline constexpr chars::ByteTable nameBytes = [] {
  chars::ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    unsigned k = 0;
    if (c == ':' || c == ' ' || c == '\t' || c == '\n') k = endsName;
    if (c >= 'A' && c <= 'Z') k = upperLetter;
    if (c >= 'a' && c <= 'z') k = lowerLetter;
    const unsigned nextWrongCase = c == '-' ? lowerLetter : upperLetter;
    t[c] = static_cast<unsigned char>(k | nextWrongCase << 4);
  }
  return t;
}();

// The lengths of the names read specially besides Host, as bits: Expect,
// Trailer, User-Agent and Connection, Content-Type, Content-Length,
// Transfer-Encoding.
constexpr std::uint32_t specialNameLengths = 1U << 6 | 1U << 7 | 1U << 10 | 1U << 12 | 1U << 14 | 1U << 17;

constexpr std::size_t noLine = std::string_view::npos;

// Returns the line feed of the empty line at data[at] (a line feed alone, or
// a carriage return and a line feed), or noLine: recognised without a
// search, and with one compare for the usual line, which begins with a
// letter.
inline std::size_t emptyLineEnd(const char* data, std::size_t size, std::size_t at) noexcept {
  if (at >= size || static_cast<unsigned char>(data[at]) > '\r') return noLine;
  if (data[at] == '\n') return at;
  if (data[at] == '\r' && at + 1 < size && data[at + 1] == '\n') return at + 1;
  return noLine;
}

// Finds the request line in data[0, size): its method, target and protocol
// go to `req`. Returns false with `error` set when the line is malformed.
bool readRequestLine(const char* data, std::size_t size, std::size_t begin, std::size_t lf, IncomingRequest& req,
                     Error& error) {
  std::size_t end = lf;
  if (data[end - 1] == '\r') --end;
  const std::string_view text(data + begin, end - begin);
  // Most requests are GETs: their method is recognised without a search.
  std::size_t space = 3;
  if (!text.starts_with("GET ")) {
    space = 0;
    while (space < text.size() && text[space] != ' ') ++space;
  }
  if (space == text.size() || space == 0) {
    error = quotingError("cannot find http request method in ", {data, size});
    return false;
  }
  req.method = text.substr(0, space);
  const std::string_view rest = text.substr(space + 1);

  // The last space separates target and protocol; when the line ends in the
  // usual protocol, that is the space before it.
  constexpr std::string_view usualEnd = " HTTP/1.1";
  if (rest.size() > usualEnd.size() && rest.ends_with(usualEnd)) {
    req.target = rest.substr(0, rest.size() - usualEnd.size());
    req.protocol = rest.substr(rest.size() - usualEnd.size() + 1);
    return true;
  }
  const auto last = rest.rfind(' ');
  if (last == 0) {
    error = quotingError("requestURI cannot be empty in ", {data, size});
    return false;
  }
  if (last == std::string_view::npos) {
    req.target = rest;
    req.protocol = "HTTP/1.0";
  } else {
    req.target = rest.substr(0, last);
    req.protocol = rest.substr(last + 1);
  }
  return true;
}

// Hands the fields of a block examined line by line to the parser, noting
// the last name with white space in it.
template <class ReadField>
class IrregularFields final : public FieldVisitor {
 public:
  explicit IrregularFields(ReadField readField) : readField_(readField) {}

  void onField(const FieldLine& f) override {
    if (f.nameHasBlank) badName = f.name;
    readField_(f.name, f.value);
  }

  std::string_view badName;

 private:
  ReadField readField_;
};

}  // namespace

// Defined first so that the parse loop can take them in.
inline std::size_t HeadParser::findLineEnd(const char* data, std::size_t size, std::size_t at) noexcept {
  const std::size_t from = cursor_.scanned > at ? cursor_.scanned : at;
  const void* found = from < size ? std::memchr(data + from, '\n', size - from) : nullptr;
  if (found == nullptr) {
    cursor_ = {at, size};
    return noLine;
  }
  return static_cast<std::size_t>(static_cast<const char*>(found) - data);
}

inline bool HeadParser::readPlainField(const char* data, std::size_t begin, std::size_t lf, IncomingRequest& req) {
  // The colon, noting whether the name is in canonical case; the line feed
  // at `lf` ends the search at the latest.
  const auto* name = reinterpret_cast<const unsigned char*>(data + begin);
  const unsigned char* colon = name;
  unsigned wrongCase = lowerLetter;
  unsigned notCanonical = 0;
  for (;;) {
    const unsigned k = nameBytes[*colon];
    if ((k & endsName) != 0) break;
    notCanonical |= k & wrongCase;
    wrongCase = k >> 4;
    ++colon;
  }
  if (*colon != ':') return false;
  namesCanonical_ = namesCanonical_ && notCanonical == 0;

  const char* value = reinterpret_cast<const char*>(colon) + 1;
  while (*value == ' ') ++value;
  const char* end = data + lf;
  if (end > value && end[-1] == '\r') --end;
  while (end > value && end[-1] == ' ') --end;
  readField({data + begin, static_cast<std::size_t>(colon - name)}, {value, static_cast<std::size_t>(end - value)},
            notCanonical == 0, req);
  return true;
}

inline void HeadParser::readField(std::string_view name, std::string_view value, bool canonical,
                                  IncomingRequest& req) {
  // Every request names its Host; names of other lengths than the special
  // ones are stored without a compare.
  if (name.size() == 4 && (canonical ? name == "Host" : chars::equalsIgnoringCase(name, "Host"))) {
    req.host = value;
    return;
  }
  if (name.size() >= 32 || ((specialNameLengths >> name.size()) & 1U) == 0) {
    req.headers.push_back({name, value});
    return;
  }
  readSpecialField(name, value, canonical, req);
}

HeadParser::Result HeadParser::parse(char* data, std::size_t size, IncomingRequest& req) {
  if (phase_ == Phase::requestLine) {
    // Empty lines before the request line are skipped.
    std::size_t at = cursor_.lineStart;
    for (std::size_t empty = emptyLineEnd(data, size, at); empty != noLine; empty = emptyLineEnd(data, size, at)) {
      at = empty + 1;
    }
    const std::size_t lf = findLineEnd(data, size, at);
    if (lf == noLine) return {};
    if (!readRequestLine(data, size, at, lf, req, error_)) return {Status::failed, 0};
    fieldsBegin_ = lf + 1;
    cursor_ = {lf + 1, lf + 1};
    phase_ = Phase::fieldLines;
  }

  if (phase_ == Phase::fieldLines) {
    std::size_t at = cursor_.lineStart;
    for (;;) {
      std::size_t lf = emptyLineEnd(data, size, at);
      if (lf != noLine) {
        // Names are put into canonical case only now that the head is here.
        if (!namesCanonical_) canonicalizeNames(data, fieldsBegin_, at);
        if (fieldFailure_ == FieldFailure::none && req.isHttp11() && req.trailerNames.empty() &&
            !(sawContentLength_ && req.framing == BodyFraming::chunked)) {
          return {Status::complete, lf + 1};
        }
        return finishHead(data, lf + 1, {}, req);
      }
      lf = findLineEnd(data, size, at);
      if (lf == noLine) return {};
      cursor_ = {lf + 1, lf + 1};
      if (!readPlainField(data, at, lf, req)) break;
      at = lf + 1;
    }
    phase_ = Phase::irregularLines;
  }

  if (phase_ == Phase::irregularLines) {
    Line line;
    do {
      if (!nextLine(data, size, cursor_, line)) return {};
    } while (!isEmptyLine(data, line));
    const Result r = examineIrregularFields(data, line, req);
    if (r.status != Status::incomplete) return r;
    phase_ = Phase::awaitingColon;
  }

  // A line without a colon: an error if a colon comes anywhere later,
  // otherwise the head is not complete yet.
  if (colonScanned_ < size && std::memchr(data + colonScanned_, ':', size - colonScanned_) != nullptr) {
    return {Status::failed, 0};
  }
  colonScanned_ = size;
  return {};
}

void HeadParser::readSpecialField(std::string_view name, std::string_view value, bool canonical,
                                  IncomingRequest& req) {
  // The length picks the one name to compare with. A name in canonical
  // case compares exactly, any other without regard to the case of letters.
  const auto is = [name, canonical](std::string_view special) {
    return canonical ? name == special : chars::equalsIgnoringCase(name, special);
  };
  switch (name.size()) {
    case 6:
      if (is("Expect")) req.expect = value;
      break;
    case 7:
      if (is("Trailer")) readTrailerNames(value, req);
      break;
    case 10:
      if (is("User-Agent")) {
        req.userAgent = value;
        return;
      }
      if (is("Connection")) {
        if (value == "close") {
          req.closeMark = true;
          return;
        }
        req.closeMark = false;
        if (firstConnection_ == noField) firstConnection_ = req.headers.size();
      }
      break;
    case 12:
      if (is("Content-Type")) {
        req.contentType = value;
        return;
      }
      break;
    case 14:
      if (is("Content-Length")) {
        sawContentLength_ = true;
        if (req.framing == BodyFraming::chunked) return;
        const ContentLength length = parseContentLengthField(value);
        if (!length.valid()) {
          if (fieldFailure_ == FieldFailure::none) {
            fieldFailure_ = FieldFailure::contentLength;
            contentLengthFailure_ = length.failure;
          }
          return;
        }
        req.framing = BodyFraming::declaredLength;
        req.contentLength = length.value;
      }
      break;
    case 17:
      if (is("Transfer-Encoding")) {
        if (value == "identity") return;
        req.framing = BodyFraming::chunked;
        req.contentLength = -1;
        req.headers.push_back({name, "chunked"sv});
        return;
      }
      break;
    default:
      break;
  }
  req.headers.push_back({name, value});
}

void HeadParser::readTrailerNames(std::string_view value, IncomingRequest& req) {
  req.trailerNames.clear();
  while (!value.empty()) {
    const std::string_view item = trimSpaces(nextListItem(value, ','));
    if (isForbiddenTrailer(item)) {
      if (fieldFailure_ == FieldFailure::none) fieldFailure_ = FieldFailure::forbiddenTrailer;
      return;
    }
    req.trailerNames.push_back(item);
  }
}

Error HeadParser::fieldError() const {
  switch (fieldFailure_) {
    case FieldFailure::none:
      break;
    case FieldFailure::contentLength:
      return Error::wrap("cannot parse Content-Length: %w", Error::make(std::string(contentLengthFailure_)));
    case FieldFailure::forbiddenTrailer:
      return Error::make("contain forbidden trailer");
  }
  return {};
}

HeadParser::Result HeadParser::finishHead(char* data, std::size_t length, std::string_view badName,
                                          IncomingRequest& req) {
  // The last name with white space in it wins over the first bad value.
  if (badName.data() != nullptr) {
    error_ = quotingError("invalid header key ", badName);
    return {Status::failed, 0};
  }
  if (fieldFailure_ != FieldFailure::none) {
    error_ = fieldError();
    return {Status::failed, 0};
  }
  // A length beside a transfer coding is how one request is smuggled inside
  // another past a proxy that reads the other header: the body is read as
  // chunked, and the connection closes after the answer.
  if (sawContentLength_ && req.framing == BodyFraming::chunked) req.closeMark = true;
  if (!req.isHttp11() && !req.closeMark) {
    const std::string_view list = firstConnection_ == noField ? std::string_view() : req.headers[firstConnection_].value;
    req.closeMark = !listHasToken(list, "keep-alive");
  }
  // The names are views into `data`; they are rewritten through it.
  for (std::string_view name : req.trailerNames) chars::canonicalizeName(data + (name.data() - data), name.size());
  return {Status::complete, length};
}

HeadParser::Result HeadParser::examineIrregularFields(char* data, Line emptyLine, IncomingRequest& req) {
  // What the plain lines before set is read again with the rest, line by
  // line.
  req.host = req.contentType = req.userAgent = req.expect = {};
  req.closeMark = false;
  req.framing = BodyFraming::none;
  req.contentLength = -1;
  req.headers.clear();
  req.trailerNames.clear();
  fieldFailure_ = FieldFailure::none;
  firstConnection_ = noField;

  // The examination puts names into canonical case before they come here.
  IrregularFields fields(
      [this, &req](std::string_view name, std::string_view value) { readField(name, value, true, req); });
  const std::size_t stop = examineFieldLines(data, fieldsBegin_, emptyLine.begin, fields);
  if (stop == std::string_view::npos) return finishHead(data, emptyLine.end + 1, fields.badName, req);

  if (fields.badName.data() != nullptr) {
    error_ = quotingError("invalid header key ", fields.badName);
  } else if (fieldFailure_ != FieldFailure::none) {
    error_ = fieldError();
  } else {
    error_ = Error::make("invalid header name");
  }
  colonScanned_ = stop;
  return {};
}

}  // namespace web
