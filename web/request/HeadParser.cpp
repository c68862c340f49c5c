#include "web/request/HeadParser.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/base/CharClass.hpp"
#include "web/base/ContentLength.hpp"
#include "web/base/ListItems.hpp"
#include "web/request/FieldLineScan.hpp"
#include "web/request/HeadScanner.hpp"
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

// The names read specially, as bits keyed by length (below 32) and the low
// five bits of the first byte, which are the same for both letter cases:
// most other names are told apart by that alone, without a compare.
constexpr std::array<std::uint64_t, 16> specialKeys = [] {
  std::array<std::uint64_t, 16> bits{};
  for (const std::string_view name : {"Host", "Expect", "Trailer", "User-Agent", "Connection", "Content-Type",
                                      "Content-Length", "Transfer-Encoding"}) {
    const unsigned key = static_cast<unsigned>(name.size()) << 5 | (static_cast<unsigned char>(name[0]) & 31U);
    bits[key >> 6] |= std::uint64_t{1} << (key & 63);
  }
  return bits;
}();

// The first n bytes of p as one word, the way a load of them gives it.
template <std::size_t N>
inline std::uint64_t loadWord(const char* p) noexcept {
  static_assert(N <= 8);
  std::uint64_t w = 0;
  std::memcpy(&w, p, N);
  return w;
}

// The word loadWord<N> gives for the bytes text[from, from + N).
template <std::size_t N, std::size_t Size>
consteval std::uint64_t wordOf(const char (&text)[Size], std::size_t from) {
  static_assert(N <= 8);
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(text[from + i]));
    w |= byte << (std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i));
  }
  return w;
}

// A special name of N bytes as the words that cover it: its first and last
// word, which may overlap, and for a name longer than 16 bytes the second.
template <std::size_t N>
struct NameWords {
  static constexpr std::size_t word = N <= 4 ? N : N <= 8 ? 4 : 8;
  std::uint64_t first;
  std::uint64_t second;
  std::uint64_t last;
};

template <std::size_t Size>
consteval NameWords<Size - 1> nameWords(const char (&text)[Size]) {
  constexpr std::size_t n = Size - 1;
  constexpr std::size_t w = NameWords<n>::word;
  return {wordOf<w>(text, 0), n > 16 ? wordOf<8>(text, 8) : 0, wordOf<w>(text, n - w)};
}

// True when the name at p, of the special name's length, is that name in
// canonical case.
template <std::size_t N>
inline bool isName(const char* p, const NameWords<N>& name) noexcept {
  constexpr std::size_t w = NameWords<N>::word;
  if constexpr (N > 16) {
    if (loadWord<8>(p + 8) != name.second) return false;
  }
  return loadWord<w>(p) == name.first && loadWord<w>(p + N - w) == name.last;
}

constexpr auto hostName = nameWords("Host");
constexpr auto expectName = nameWords("Expect");
constexpr auto trailerName = nameWords("Trailer");
constexpr auto userAgentName = nameWords("User-Agent");
constexpr auto connectionName = nameWords("Connection");
constexpr auto contentTypeName = nameWords("Content-Type");
constexpr auto contentLengthName = nameWords("Content-Length");
constexpr auto transferEncodingName = nameWords("Transfer-Encoding");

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

// After the first field line, the lines are searched one by one while
// fewer than this many bytes are left (a line, as the smallest clients
// send): the batch search costs more to set up than it saves on one line.
// (Callgrind: wrk's head, 24 bytes of fields, 402 -> 354 instructions per
// parse; curl's, 59 bytes in three lines, 656 with the batch search, 783
// line by line.)
constexpr std::size_t shortRest = 32;

// Searches the field lines from `at` with the scan path in use, handing
// each to `readLine`: each path's search is compiled with the parser's work
// on a line inside its loop.
template <class ReadLine>
scan::detail::LinesEnd searchFieldLines(const char* data, std::size_t at, std::size_t size, ReadLine& readLine) {
#ifdef HELLO_SCAN_X86
  switch (scan::currentScanPath()) {
    case scan::ScanPath::avx2:
      return scan::detail::scanLinesAvx2(data, at, size, readLine);
    case scan::ScanPath::sse2:
      return scan::detail::scanLines<scan::detail::Lines16>(data, at, size, readLine);
    case scan::ScanPath::plain:
      break;
  }
#endif
  return scan::detail::scanLines<scan::detail::PlainLines>(data, at, size, readLine);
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

// The name's length picks the one special name it can be; a name in
// canonical case is compared with it word by word, any other without regard
// to the case of letters.
template <bool hostFirst>
[[gnu::always_inline]] inline HeadParser::SpecialField HeadParser::specialField(std::string_view name,
                                                                                 bool canonical) noexcept {
  if constexpr (hostFirst) {
    if (name.size() == 4 && canonical && isName(name.data(), hostName)) return SpecialField::host;
  }
  // A longer name shares its key with a shorter one; the compare below
  // turns it away. An empty name's first byte is its colon.
  const unsigned key =
      (static_cast<unsigned>(name.size()) & 31U) << 5 | (static_cast<unsigned char>(*name.data()) & 31U);
  if (((specialKeys[key >> 6] >> (key & 63)) & 1U) == 0) return SpecialField::none;
  if (!canonical) return specialFieldAnyCase(name);
  const char* p = name.data();
  switch (name.size()) {
    case 4:
      return isName(p, hostName) ? SpecialField::host : SpecialField::none;
    case 6:
      return isName(p, expectName) ? SpecialField::expect : SpecialField::none;
    case 7:
      return isName(p, trailerName) ? SpecialField::trailer : SpecialField::none;
    case 10:
      if (isName(p, userAgentName)) return SpecialField::userAgent;
      return isName(p, connectionName) ? SpecialField::connection : SpecialField::none;
    case 12:
      return isName(p, contentTypeName) ? SpecialField::contentType : SpecialField::none;
    case 14:
      return isName(p, contentLengthName) ? SpecialField::contentLength : SpecialField::none;
    case 17:
      return isName(p, transferEncodingName) ? SpecialField::transferEncoding : SpecialField::none;
    default:
      return SpecialField::none;
  }
}

HeadParser::SpecialField HeadParser::specialFieldAnyCase(std::string_view name) noexcept {
  constexpr struct {
    std::string_view name;
    SpecialField field;
  } specials[] = {
      {"Host", SpecialField::host},
      {"Expect", SpecialField::expect},
      {"Trailer", SpecialField::trailer},
      {"User-Agent", SpecialField::userAgent},
      {"Connection", SpecialField::connection},
      {"Content-Type", SpecialField::contentType},
      {"Content-Length", SpecialField::contentLength},
      {"Transfer-Encoding", SpecialField::transferEncoding},
  };
  for (const auto& s : specials) {
    if (chars::equalsIgnoringCase(name, s.name)) return s.field;
  }
  return SpecialField::none;
}

// Defined first so that the parse loop can take them in.
inline std::size_t HeadParser::findLineEnd(const char* data, std::size_t size, std::size_t at) noexcept {
  const std::size_t from = cursor_.scanned > at ? cursor_.scanned : at;
  const char* found = scan::findByte(data + from, data + size, '\n');
  if (found == data + size) {
    cursor_ = {at, size};
    return noLine;
  }
  return static_cast<std::size_t>(found - data);
}

template <bool hostFirst>
[[gnu::always_inline]] inline HeaderField* HeadParser::readPlainField(const char* begin, const char* colon,
                                                                      const char* lineFeed, bool canonical,
                                                                      const HeaderField* kept, HeaderField* out,
                                                                      IncomingRequest& req) {
  // The line feed ends both searches at the latest; a carriage return
  // before it is never a leading space, so it leaves at least itself.
  const char* value = colon + 1;
  value += *value == ' ';
  while (*value == ' ') ++value;
  const char* end = lineFeed - (lineFeed[-1] == '\r');
  while (end > value && end[-1] == ' ') --end;
  const std::string_view name(begin, static_cast<std::size_t>(colon - begin));
  std::string_view v(value, static_cast<std::size_t>(end - value));
  const SpecialField special = specialField<hostFirst>(name, canonical);
  if (special != SpecialField::none && !readSpecialField(special, v, req, static_cast<std::size_t>(out - kept))) {
    return out;
  }
  *out = {name, v};
  return out + 1;
}

inline void HeadParser::readField(std::string_view name, std::string_view value, bool canonical,
                                  IncomingRequest& req) {
  const SpecialField special = specialField<false>(name, canonical);
  if (special != SpecialField::none && !readSpecialField(special, value, req, 0)) return;
  req.headers.push_back({name, value});
}

inline void HeadParser::noteOtherCase(std::size_t begin, std::size_t colon) noexcept {
  if (otherCaseCount_ < maxOtherCase) {
    otherCase_[otherCaseCount_] = {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(colon - begin)};
  }
  ++otherCaseCount_;
}

void HeadParser::putNamesInCanonicalCase(char* data, std::size_t end) noexcept {
  if (otherCaseCount_ > maxOtherCase) {
    canonicalizeNames(data, fieldsBegin_, end);
    return;
  }
  for (std::size_t i = 0; i < otherCaseCount_; ++i) chars::canonicalizeName(data + otherCase_[i].begin, otherCase_[i].size);
}

// Takes each field line of a search into the parser. The search copies it
// in and back, so that its fields can stay in registers.
struct HeadParser::LineReader {
  HeadParser* parser;
  const char* data;
  IncomingRequest* req;
  HeaderField* kept;
  HeaderField* out;

  [[gnu::always_inline]] bool operator()(const char* begin, const char* colon, const char* lineFeed, bool canonical) {
    out = parser->readPlainField(begin, colon, lineFeed, canonical, kept, out, *req);
    if (!canonical) {
      parser->noteOtherCase(static_cast<std::size_t>(begin - data), static_cast<std::size_t>(colon - data));
    }
    return out != kept + linesPerScan;
  }
};

// The head's plain lines end with the empty line at `at`.
inline HeadParser::Result HeadParser::completePlainHead(char* data, std::size_t at, IncomingRequest& req) {
  // A line feed alone, or a carriage return and a line feed.
  const std::size_t lf = at + (data[at] == '\r');
  // Names are put into canonical case only now that the head is here.
  if (otherCaseCount_ != 0) putNamesInCanonicalCase(data, at);
  if (fieldFailure_ == FieldFailure::none && req.isHttp11() && req.trailerNames.empty() &&
      !(sawContentLength_ && req.framing == BodyFraming::chunked)) {
    return {Status::complete, lf + 1};
  }
  return finishHead(data, lf + 1, {}, req);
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
    // A line searched before without its line feed is searched again only
    // once that has come.
    if (cursor_.scanned > at && findLineEnd(data, size, at) == noLine) return {};
    // The first line, and the lines of a short rest, each by searches of
    // their own, which cost no set-up: most small heads have one line
    // (Host), and the bytes left do not tell a small head when a
    // pipelining client's next requests follow it.
    bool plain = true;
    for (bool first = true;; first = false) {
      if (emptyLineEnd(data, size, at) != noLine) return completePlainHead(data, at, req);
      if (!first && size - at >= shortRest) break;
      const std::size_t lf = findLineEnd(data, size, at);
      if (lf == noLine) return {};
      // The line feed ends the name at the latest.
      const scan::NameStop name = scan::scanName(data + at, data + lf + 1);
      if (*name.at != ':') {
        plain = false;
        break;
      }
      // Left uninitialised: read only when written.
      alignas(HeaderField) std::byte fieldBytes[sizeof(HeaderField)];
      auto* const field = reinterpret_cast<HeaderField*>(fieldBytes);
      if (readPlainField<true>(data + at, name.at, data + lf, name.canonical, field, field, req) != field) {
        req.headers.push_back(*field);
      }
      if (!name.canonical) noteOtherCase(at, static_cast<std::size_t>(name.at - data));
      at = lf + 1;
    }
    if (plain) {
      // The fields of one search are collected here and appended to the
      // request's together: one copy instead of a call per field. Left
      // uninitialised: only the fields written are read.
      alignas(HeaderField) std::byte keptBytes[sizeof(HeaderField) * linesPerScan];
      auto* const kept = reinterpret_cast<HeaderField*>(keptBytes);
      for (;;) {
        LineReader reader{this, data, &req, kept, kept};
        const scan::detail::LinesEnd found = searchFieldLines(data, at, size, reader);
        HeaderField* out = reader.out;
        if (out != kept) req.headers.insert(req.headers.end(), kept, out);
        at = found.next;
        if (found.stop == scan::LinesStop::full) continue;
        if (found.stop == scan::LinesStop::emptyLine) return completePlainHead(data, at, req);
        if (found.stop == scan::LinesStop::incomplete) {
          cursor_ = {at, size};
          return {};
        }
        break;
      }
    }
    cursor_ = {at, at};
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
  if (colonScanned_ < size && scan::findByte(data + colonScanned_, data + size, ':') != data + size) {
    return {Status::failed, 0};
  }
  colonScanned_ = size;
  return {};
}

[[gnu::always_inline]] inline bool HeadParser::readSpecialField(SpecialField special, std::string_view& value,
                                                                IncomingRequest& req, std::size_t pending) {
  switch (special) {
    case SpecialField::none:
      return true;
    case SpecialField::host:
      req.host = value;
      return false;
    case SpecialField::expect:
      req.expect = value;
      return true;
    case SpecialField::trailer:
      readTrailerNames(value, req);
      return true;
    case SpecialField::userAgent:
      req.userAgent = value;
      return false;
    case SpecialField::connection:
      if (value == "close") {
        req.closeMark = true;
        return false;
      }
      req.closeMark = false;
      if (firstConnection_ == noField) firstConnection_ = req.headers.size() + pending;
      return true;
    case SpecialField::contentType:
      req.contentType = value;
      return false;
    case SpecialField::contentLength: {
      sawContentLength_ = true;
      if (req.framing == BodyFraming::chunked) return false;
      const ContentLength length = parseContentLengthField(value);
      if (!length.valid()) {
        if (fieldFailure_ == FieldFailure::none) {
          fieldFailure_ = FieldFailure::contentLength;
          contentLengthFailure_ = length.failure;
        }
        return false;
      }
      req.framing = BodyFraming::declaredLength;
      req.contentLength = length.value;
      return true;
    }
    case SpecialField::transferEncoding:
      if (value == "identity") return false;
      req.framing = BodyFraming::chunked;
      req.contentLength = -1;
      value = "chunked"sv;
      return true;
  }
  return true;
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
