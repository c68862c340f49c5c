#include "web/request/ChunkDecoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "web/request/CharClass.hpp"
#include "web/request/Quote.hpp"

namespace web {
namespace {

constexpr unsigned char notHex = 0xFF;
// A sixteenth digit could overflow the size.
constexpr unsigned char maxDigits = 15;

RequestReadError malformed(std::string text) {
  return {ReadErrorKind::MalformedRequest, Error::make(std::move(text))};
}

}  // namespace

ChunkDecoder::Result ChunkDecoder::decode(const char* data, std::size_t size) {
  Result r;
  std::size_t at = 0;
  const auto fail = [&](std::string text) {
    r.status = Status::failed;
    r.consumed = at;
    r.error = malformed(std::move(text));
    return std::move(r);
  };

  while (at < size) {
    const auto c = static_cast<unsigned char>(data[at]);
    switch (stage_) {
      case Stage::sizeStart:
        if (chars::hexValue[c] == notHex) return fail("empty hex number");
        chunkLeft_ = 0;
        digits_ = 0;
        stage_ = Stage::sizeDigits;
        break;
      case Stage::sizeDigits: {
        const unsigned char digit = chars::hexValue[c];
        if (digit == notHex) {
          stage_ = Stage::extension;
          break;
        }
        if (digits_ == maxDigits) return fail("too large hex number");
        chunkLeft_ = chunkLeft_ * 16 + digit;
        ++digits_;
        ++at;
        break;
      }
      case Stage::extension: {
        // Extensions are skipped unread, so their length costs nothing.
        const void* cr = std::memchr(data + at, '\r', size - at);
        if (cr == nullptr) {
          at = size;
          break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1;
        stage_ = Stage::sizeLf;
        break;
      }
      case Stage::sizeLf:
        if (c != '\n') {
          std::string text = "unexpected char ";
          appendQuotedByte(text, c);
          text += " at the end of chunk size. Expected ";
          appendQuotedByte(text, '\n');
          return fail(std::move(text));
        }
        ++at;
        if (chunkLeft_ == 0) {
          stage_ = Stage::trailers;
          r.status = Status::trailers;
          r.consumed = at;
          return r;
        }
        if (received_ + chunkLeft_ > limit_) {
          r.status = Status::tooLarge;
          r.consumed = at;
          return r;
        }
        received_ += chunkLeft_;
        stage_ = Stage::data;
        break;
      case Stage::data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, chunkLeft_));
        r.data = {data + at, n};
        at += n;
        dataPlaced(n);
        r.status = status();
        r.consumed = at;
        return r;
      }
      case Stage::dataCrlf:
        // Both bytes are taken before judging them, as if read together with
        // the data: a stream that ends here ends inside the chunk.
        if (c != (crlfSeen_ == 0 ? '\r' : '\n')) crlfValid_ = false;
        ++at;
        if (++crlfSeen_ == 2) {
          if (!crlfValid_) return fail("cannot find crlf at the end of chunk");
          stage_ = Stage::sizeStart;
        }
        break;
      case Stage::trailers:
        r.status = Status::trailers;
        r.consumed = at;
        return r;
    }
  }
  r.status = status();
  r.consumed = at;
  return r;
}

ChunkDecoder::Status ChunkDecoder::status() const noexcept {
  switch (stage_) {
    case Stage::data: return Status::dataPending;
    case Stage::trailers: return Status::trailers;
    default: return Status::needMore;
  }
}

void ChunkDecoder::dataPlaced(std::uint64_t n) noexcept {
  chunkLeft_ -= std::min(n, chunkLeft_);
  if (chunkLeft_ == 0) {
    stage_ = Stage::dataCrlf;
    crlfSeen_ = 0;
    crlfValid_ = true;
  }
}

ChunkDecoder::Ending ChunkDecoder::streamEnded(const Error& failure, bool afterContinue) const {
  const std::string_view cause = failure ? failure.text() : std::string_view("EOF");
  switch (stage_) {
    case Stage::sizeStart:
      if (failure) return {false, classifyReadError(failure)};
      // Nothing of a chunk has come: a client that gave up before its body
      // only hears back if it was told to go on.
      if (!afterContinue) return {true, {}};
      return {false, classifyReadError(Error::endOfStream())};
    // The chunk-size texts show what ended the read without attaching it:
    // they are malformed requests whatever the cause.
    case Stage::sizeDigits:
    case Stage::extension:
      return {false, malformed(std::string("cannot read '\r' char at the end of chunk size: ").append(cause))};
    case Stage::sizeLf: {
      std::string text = "cannot read ";
      appendQuotedByte(text, '\n');
      return {false, malformed(text.append(" char at the end of chunk size: ").append(cause))};
    }
    case Stage::data:
    case Stage::dataCrlf:
      if (failure) return {false, classifyReadError(failure)};
      return {false, malformed("unexpected EOF")};
    case Stage::trailers:
      break;
  }
  return {};
}

}  // namespace web
