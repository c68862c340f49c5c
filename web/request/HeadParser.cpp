#include "web/request/HeadParser.hpp"

#include <cstring>
#include <string>

#include "web/request/CharClass.hpp"
#include "web/request/ContentLength.hpp"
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
  while (true) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (chars::equalsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Stores the fields of a head and remembers the errors that decide its
// outcome: the last name with white space in it wins over the first bad
// Content-Length or Trailer value.
class HeadFields final : public FieldVisitor {
 public:
  explicit HeadFields(IncomingRequest& req) : req_(req) {}

  void onField(const FieldLine& f) override {
    if (f.nameHasBlank) badName_ = f.name;
    const std::string_view name = f.name;
    const std::string_view value = f.value;
    // Names are in canonical case already, so the special names compare
    // exactly; a length check first keeps the common case to one compare.
    switch (name.size()) {
      case 4:
        if (name == "Host") {
          req_.host = value;
          return;
        }
        break;
      case 6:
        if (name == "Expect") req_.expect = value;
        break;
      case 7:
        if (name == "Trailer") readTrailerNames(value);
        break;
      case 10:
        if (name == "User-Agent") {
          req_.userAgent = value;
          return;
        }
        if (name == "Connection") {
          if (value == "close") {
            req_.closeMark = true;
            return;
          }
          req_.closeMark = false;
          if (firstConnection_.data() == nullptr) firstConnection_ = value;
        }
        break;
      case 12:
        if (name == "Content-Type") {
          req_.contentType = value;
          return;
        }
        break;
      case 14:
        if (name == "Content-Length") {
          if (req_.framing == BodyFraming::chunked) return;
          const ContentLength length = parseContentLengthField(value);
          if (!length.valid()) {
            if (!fieldError_) fieldError_ = Error::wrap("cannot parse Content-Length: %w", Error::make(std::string(length.failure)));
            return;
          }
          req_.framing = BodyFraming::declaredLength;
          req_.contentLength = length.value;
        }
        break;
      case 17:
        if (name == "Transfer-Encoding") {
          if (value == "identity") return;
          req_.framing = BodyFraming::chunked;
          req_.contentLength = -1;
          req_.headers.push_back({name, "chunked"sv});
          return;
        }
        break;
      default:
        break;
    }
    req_.headers.push_back({name, value});
  }

  // The error the head fails with, if any, in order of precedence.
  Error error() const {
    if (badName_.data() != nullptr) return quotingError("invalid header key ", badName_);
    return fieldError_;
  }

  std::string_view firstConnection() const noexcept { return firstConnection_; }

 private:
  void readTrailerNames(std::string_view value) {
    req_.trailerNames.clear();
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (isForbiddenTrailer(item)) {
        if (!fieldError_) fieldError_ = Error::make("contain forbidden trailer");
        return;
      }
      req_.trailerNames.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }

  IncomingRequest& req_;
  std::string_view badName_;
  std::string_view firstConnection_;
  Error fieldError_;
};

// Puts a name into canonical case in place.
void canonicalize(std::string_view name) {
  char* p = const_cast<char*>(name.data());
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    p[i] = static_cast<char>(upper ? chars::upperCase[c] : chars::lowerCase[c]);
    upper = c == '-';
  }
}

}  // namespace

HeadParser::Result HeadParser::parse(char* data, std::size_t size, IncomingRequest& req) {
  const std::string_view all(data, size);
  Line line;

  if (phase_ == Phase::requestLine) {
    do {
      if (!nextLine(data, size, cursor_, line)) return {};
    } while (isEmptyLine(data, line));

    std::size_t end = line.end;
    if (end > line.begin && data[end - 1] == '\r') --end;
    const std::string_view text(data + line.begin, end - line.begin);
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0) {
      return {Status::failed, 0, quotingError("cannot find http request method in ", all)};
    }
    const std::string_view rest = text.substr(space + 1);
    const auto last = rest.rfind(' ');
    if (last == 0) return {Status::failed, 0, quotingError("requestURI cannot be empty in ", all)};
    req.method = text.substr(0, space);
    if (last == std::string_view::npos) {
      req.target = rest;
      req.protocol = "HTTP/1.0";
    } else {
      req.target = rest.substr(0, last);
      req.protocol = rest.substr(last + 1);
    }
    fieldsBegin_ = cursor_.lineStart;
    phase_ = Phase::fieldLines;
  }

  if (phase_ == Phase::fieldLines) {
    do {
      if (!nextLine(data, size, cursor_, line)) return {};
    } while (!isEmptyLine(data, line));

    HeadFields fields(req);
    const std::size_t stop = examineFieldLines(data, fieldsBegin_, line.begin, fields);
    if (stop == std::string_view::npos) {
      if (Error e = fields.error()) return {Status::failed, 0, std::move(e)};
      if (!req.isHttp11() && !req.closeMark) {
        req.closeMark = !listHasToken(fields.firstConnection(), "keep-alive");
      }
      for (std::string_view name : req.trailerNames) canonicalize(name);
      return {Status::complete, line.end + 1, {}};
    }
    // A line without a colon: an error if a colon comes anywhere later,
    // otherwise the head is not complete yet.
    pending_ = fields.error();
    if (!pending_) pending_ = Error::make("invalid header name");
    colonScanned_ = stop;
    phase_ = Phase::awaitingColon;
  }

  if (colonScanned_ < size && std::memchr(data + colonScanned_, ':', size - colonScanned_) != nullptr) {
    return {Status::failed, 0, pending_};
  }
  colonScanned_ = size;
  return {};
}

}  // namespace web
