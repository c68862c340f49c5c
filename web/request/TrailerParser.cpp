/*
 * Parses a chunked body's trailer section in place. It waits until an empty line has arrived, then
 * hands every field line before it to a TrailerFields visitor, which appends accepted fields to
 * the request and records a bad name. When a line lacks a colon, the parser stays incomplete
 * across calls and fails only once a colon shows up in the bytes received so far.
 */
#include "web/request/TrailerParser.hpp"

#include <array>
#include <cstring>
#include <string>

#include "web/base/CharClass.hpp"
#include "web/request/Quote.hpp"

namespace web {
namespace {

constexpr std::array<std::string_view, 18> forbiddenTrailers = {
    "Authorization",     "Connection",    "Content-Encoding",  "Content-Length",     "Content-Range",
    "Content-Type",      "Expect",        "Host",              "Keep-Alive",         "Max-Forwards",
    "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "Range", "Te", "Trailer",
    "Transfer-Encoding", "Www-Authenticate",
};

class TrailerFields final : public FieldVisitor {
 public:
  explicit TrailerFields(IncomingRequest& req) : req_(req) {}

  void onField(const FieldLine& f) override {
    if (f.name.empty()) return;
    if (f.nameHasBlank) {
      // A later bad name overwrites an earlier one, so only the last is reported, while the good
      // fields around it are still appended.
      bad_ = f.name;
      badText_ = "invalid trailer key ";
      return;
    }
    if (isForbiddenTrailer(f.name)) {
      bad_ = f.name;
      badText_ = "forbidden trailer key ";
      return;
    }
    req_.headers.push_back({f.name, f.value});
  }

  // The last bad name's error, or success.
  Error error() const {
    if (badText_.empty()) return {};
    std::string s(badText_);
    appendQuoted(s, bad_);
    return Error::make(std::move(s));
  }

 private:
  IncomingRequest& req_;
  std::string_view bad_;
  std::string_view badText_;
};

}  // namespace

bool isForbiddenTrailer(std::string_view name) noexcept {
  if (name.empty()) return true;
  for (std::string_view f : forbiddenTrailers) {
    if (chars::equalsIgnoringCase(name, f)) return true;
  }
  return false;
}

TrailerParser::Result TrailerParser::parse(char* data, std::size_t size, IncomingRequest& req) {
  if (!awaitingColon_) {
    Line line;
    do {
      // Returns incomplete; cursor_ keeps the scan position, so the next call resumes instead of
      // rescanning.
      if (!nextLine(data, size, cursor_, line)) return {};
    } while (!isEmptyLine(data, line));

    TrailerFields fields(req);
    const std::size_t stop = examineFieldLines(data, 0, line.begin, fields);
    if (stop == std::string_view::npos) {
      if (Error e = fields.error()) return {Status::failed, 0, std::move(e)};
      // The length runs through the empty line's final byte, its line end included.
      return {Status::complete, line.end + 1, {}};
    }
    // A line without a colon outranks any bad name, but only once a colon
    // follows it somewhere; until then the section is not complete.
    awaitingColon_ = true;
    colonScanned_ = stop;
  }
  // Searches only bytes not scanned by an earlier call, so each byte is checked for ":" once.
  if (colonScanned_ < size && std::memchr(data + colonScanned_, ':', size - colonScanned_) != nullptr) {
    return {Status::failed, 0, Error::make("invalid header name")};
  }
  colonScanned_ = size;
  return {};
}

}  // namespace web
