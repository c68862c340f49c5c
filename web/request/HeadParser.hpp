#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/base/Error.hpp"
#include "web/request/FieldLines.hpp"
#include "web/request/HeadScanner.hpp"
#include "web/request/IncomingRequest.hpp"

namespace web {

// Parses a request head (request line and header fields) in place, from
// bytes that may arrive in any number of pieces. It does no I/O: the caller
// hands it every buffered byte each time more have arrived, and it resumes
// where it stopped, so a head costs O(n) however it arrives.
class HeadParser {
 public:
  enum class Status : unsigned char {
    complete,    // `length` bytes hold the head; `req` is filled
    incomplete,  // the head needs more bytes
    failed,      // takeError() says what is wrong
  };
  struct Result {
    Status status = Status::incomplete;
    std::size_t length = 0;
  };

  // Parses the head at the front of data[0, size). Between calls of one head
  // the bytes may only grow at the end, or move as a whole together with the
  // views in `req` (offsets are kept from the front). Header names are put
  // into canonical case and folded lines joined in the bytes themselves, but
  // only once the empty line that ends the head has arrived. The views in
  // `req` point into the bytes; `req` must be clear when a head starts.
  [[nodiscard]] Result parse(char* data, std::size_t size, IncomingRequest& req);

  // Returns why the last parse failed: the text that follows "error when
  // reading request headers: ".
  [[nodiscard]] Error takeError() noexcept { return std::move(error_); }

  // Forgets the head under way.
  void reset() noexcept {
    phase_ = Phase::requestLine;
    otherCaseCount_ = 0;
    fieldFailure_ = FieldFailure::none;
    cursor_ = {};
    firstConnection_ = noField;
    sawContentLength_ = false;
  }

 private:
  enum class Phase : unsigned char {
    requestLine,
    fieldLines,      // every field line so far is a plain "Name: value" line
    irregularLines,  // a folded line, a line without a colon or a name with white space came
    awaitingColon,
  };
  // The first failure of a field value; it decides the outcome when no name
  // is bad.
  enum class FieldFailure : unsigned char { none, contentLength, forbiddenTrailer };
  static constexpr std::size_t noField = static_cast<std::size_t>(-1);
  // Fields kept from one search of the scanner.
  static constexpr std::size_t linesPerScan = 32;
  struct LineReader;
  // The fields read specially.
  enum class SpecialField : unsigned char {
    none,
    host,
    expect,
    trailer,
    userAgent,
    connection,
    contentType,
    contentLength,
    transferEncoding,
  };

  // Returns the line feed that ends the line at `at`, searching only bytes
  // not searched before; npos, with the cursor at that line, until it comes.
  [[nodiscard]] std::size_t findLineEnd(const char* data, std::size_t size, std::size_t at) noexcept;
  // Reads the field of a line found by the scanner (see FieldLineSpan) that
  // starts at `begin`: stores it at `out` unless it is read specially and
  // not kept. The fields
  // from `kept` on follow those of `req` so far. Returns where the next field
  // goes.
  // `hostFirst`: Host is looked for before the other special names, as
  // the only field of the smallest heads.
  template <bool hostFirst = false>
  [[nodiscard]] HeaderField* readPlainField(const char* begin, const char* colon, const char* lineFeed, bool canonical,
                                            const HeaderField* kept, HeaderField* out, IncomingRequest& req);
  void readField(std::string_view name, std::string_view value, bool canonical, IncomingRequest& req);
  [[nodiscard]] Result completePlainHead(char* data, std::size_t at, IncomingRequest& req);
  // Notes the name data[begin, colon) of a plain line as not in canonical
  // case.
  void noteOtherCase(std::size_t begin, std::size_t colon) noexcept;
  // Puts the noted names of the plain lines before `end` into canonical case.
  void putNamesInCanonicalCase(char* data, std::size_t end) noexcept;
  template <bool hostFirst>
  [[nodiscard]] static SpecialField specialField(std::string_view name, bool canonical) noexcept;
  [[nodiscard]] static SpecialField specialFieldAnyCase(std::string_view name) noexcept;
  // Reads a field read specially, which follows those of `req` and
  // `pending` more not yet appended to them; returns whether it is kept as a
  // field, `value` then holding what is stored.
  [[nodiscard]] bool readSpecialField(SpecialField special, std::string_view& value, IncomingRequest& req,
                                      std::size_t pending);
  void readTrailerNames(std::string_view value, IncomingRequest& req);
  [[nodiscard]] Error fieldError() const;
  [[nodiscard]] Result finishHead(char* data, std::size_t length, std::string_view badName, IncomingRequest& req);
  [[nodiscard]] Result examineIrregularFields(char* data, Line emptyLine, IncomingRequest& req);

  Phase phase_ = Phase::requestLine;
  // The names of plain lines not in canonical case, as offsets, to be put
  // into it once the head is complete; when more came than are noted, every
  // name is.
  struct NameAt {
    std::uint32_t begin;
    std::uint32_t size;
  };
  static constexpr std::size_t maxOtherCase = 8;
  NameAt otherCase_[maxOtherCase];
  std::size_t otherCaseCount_ = 0;
  FieldFailure fieldFailure_ = FieldFailure::none;
  std::string_view contentLengthFailure_;  // why the first bad Content-Length is bad (static text)
  LineCursor cursor_;
  std::size_t fieldsBegin_ = 0;
  std::size_t firstConnection_ = noField;  // index of the first stored Connection field
  bool sawContentLength_ = false;          // a Content-Length field came, used or not
  // While a line without a colon waits to learn whether a colon follows it:
  // how far the bytes after it have been searched. `error_` then holds the
  // error a colon will bring.
  std::size_t colonScanned_ = 0;
  Error error_;
};

}  // namespace web
