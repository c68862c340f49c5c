#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "web/base/Error.hpp"
#include "web/request/RequestReadError.hpp"

namespace web {

// Decodes the chunks of a chunked body from bytes that arrive in any number
// of pieces. It does no I/O and keeps no bytes, only a few numbers, so the
// caller hands it whatever it has buffered, wherever that lies, and may read
// long chunk data straight into the body without it. It stops where the
// trailer section begins; the TrailerParser reads that.
class ChunkDecoder {
 public:
  enum class Status : unsigned char {
    needMore,     // the bytes that come next are framing: a chunk-size line or the CR LF after data
    dataPending,  // the bytes that come next are dataLeft() bytes of chunk data
    trailers,     // the size line of the last chunk is read: the trailer section comes next
    tooLarge,     // this chunk would take the body above the limit; none of its data is read
    failed,       // the framing is malformed; takeError() says how
  };
  struct Result {
    Status status = Status::needMore;
    std::size_t consumed = 0;  // bytes taken from the front of the input
    std::string_view data;     // the chunk data among them: a view into the input
  };
  // What the reader answers when the stream ends, or a read fails, while
  // the decoder is where it is.
  struct Ending {
    bool quietClose = false;  // close without an answer
    RequestReadError error;   // otherwise
  };

  // `bodyLimit` bounds the sum of the chunk sizes.
  explicit ChunkDecoder(std::uint64_t bodyLimit = 0) noexcept : limit_(bodyLimit) {}

  // Decodes from the front of data[0, size), resuming where the last call
  // stopped. It stops after the first run of chunk data, so one call gives
  // at most one span; the caller hands the bytes after `consumed` to the next
  // call (they need not stay where they were). On failed and tooLarge
  // nothing more may be decoded. Allocates only for a failure's text.
  [[nodiscard]] Result decode(const char* data, std::size_t size);

  // Returns why the last decode() failed, as the text of a malformed
  // request.
  [[nodiscard]] Error takeError() noexcept { return std::move(error_); }

  // Returns what comes next: needMore, dataPending or trailers.
  [[nodiscard]] Status status() const noexcept;

  // Bytes of the current chunk's data still to come; 0 outside chunk data.
  [[nodiscard]] std::uint64_t dataLeft() const noexcept { return stage_ == Stage::data ? chunkLeft_ : 0; }

  // Counts `n` bytes of chunk data (at most dataLeft()) that the caller has
  // put into the body itself, without handing them to decode().
  void dataPlaced(std::uint64_t n) noexcept;

  // Returns what the reader answers when the stream ends here (`failure` is
  // a success value) or a read fails here (`failure` is that failure).
  // `afterContinue` is on when the body is read after the interim 100
  // answer. Only for a decoder that has not reached the trailers: from there
  // on the trailer section decides.
  [[nodiscard]] Ending streamEnded(const Error& failure, bool afterContinue) const;

 private:
  enum class Stage : unsigned char {
    sizeStart,   // before the first digit of a chunk-size line
    sizeDigits,  // among its hex digits
    extension,   // after the digits, up to the carriage return
    sizeLf,      // right after that carriage return
    data,
    dataCrlf,    // the two bytes after the data
    trailers,
  };

  // Sets the failure and returns its result.
  Result fail(std::size_t consumed, std::string text);

  Stage stage_ = Stage::sizeStart;
  unsigned char digits_ = 0;
  unsigned char crlfSeen_ = 0;
  bool crlfValid_ = true;
  std::uint64_t chunkLeft_ = 0;  // the size being read, then the data left of it
  std::uint64_t received_ = 0;   // the sizes of the chunks before this one
  std::uint64_t limit_;
  Error error_;
};

}  // namespace web
