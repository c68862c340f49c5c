#include "web/request/ChunkDecoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "web/base/CharClass.hpp"
#include "web/request/Quote.hpp"

namespace web {
namespace {

// A sixteenth digit could overflow the size.
constexpr unsigned digitsAtMost = 15;

unsigned char byteAt(const char* data, std::size_t at) noexcept { return static_cast<unsigned char>(data[at]); }

RequestReadError malformed(std::string text) {
  return {ReadErrorKind::MalformedRequest, Error::make(std::move(text))};
}

}  // namespace

ChunkDecoder::Result ChunkDecoder::fail(std::size_t consumed, std::string text) {
  error_ = Error::make(std::move(text));
  return {Status::failed, consumed, {}};
}

ChunkDecoder::Result ChunkDecoder::decode(const char* data, std::size_t size) {
  // The stage and the size are worked on in locals: members would have to
  // be stored before every load of a byte, since bytes may alias anything.
  Stage stage = stage_;
  std::uint64_t left = chunkLeft_;
  const auto keep = [&] {
    stage_ = stage;
    chunkLeft_ = left;
  };
  std::size_t at = 0;

  while (at < size) {
    switch (stage) {
      case Stage::sizeStart:
        if (chars::hexValue[byteAt(data, at)] == chars::notHex) return fail(at, "empty hex number");
        left = 0;
        digits_ = 0;
        stage = Stage::sizeDigits;
        [[fallthrough]];
      case Stage::sizeDigits: {
        unsigned digits = digits_;
        while (at < size) {
          const unsigned char digit = chars::hexValue[byteAt(data, at)];
          if (digit == chars::notHex) break;
          if (digits == digitsAtMost) return fail(at, "too large hex number");
          left = left * 16 + digit;
          ++digits;
          ++at;
        }
        digits_ = static_cast<unsigned char>(digits);
        if (at == size) break;
        stage = Stage::extension;
      }
        [[fallthrough]];
      case Stage::extension: {
        // Extensions are skipped unread, so their length costs nothing.
        const void* cr = std::memchr(data + at, '\r', size - at);
        if (cr == nullptr) {
          at = size;
          break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(cr) - data) + 1;
        stage = Stage::sizeLf;
        if (at == size) break;
      }
        [[fallthrough]];
      case Stage::sizeLf: {
        const unsigned char c = byteAt(data, at);
        if (c != '\n') {
          std::string text = "unexpected char ";
          appendQuotedByte(text, c);
          text += " at the end of chunk size. Expected ";
          appendQuotedByte(text, '\n');
          return fail(at, std::move(text));
        }
        ++at;
        if (left == 0) {
          stage = Stage::trailers;
          keep();
          return {Status::trailers, at, {}};
        }
        if (received_ + left > limit_) {
          keep();
          return {Status::tooLarge, at, {}};
        }
        received_ += left;
        stage = Stage::data;
        if (at == size) break;
      }
        [[fallthrough]];
      case Stage::data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, left));
        const std::string_view span(data + at, n);
        at += n;
        left -= n;
        if (left == 0) {
          stage = Stage::dataCrlf;
          crlfSeen_ = 0;
          crlfValid_ = true;
        }
        keep();
        return {stage == Stage::data ? Status::dataPending : Status::needMore, at, span};
      }
      case Stage::dataCrlf:
        // Both bytes are taken before judging them, as if read together with
        // the data: a stream that ends here ends inside the chunk.
        if (crlfSeen_ == 0 && size - at >= 2) {
          const bool crlf = data[at] == '\r' && data[at + 1] == '\n';
          at += 2;
          if (!crlf) return fail(at, "cannot find crlf at the end of chunk");
        } else {
          if (byteAt(data, at) != (crlfSeen_ == 0 ? '\r' : '\n')) crlfValid_ = false;
          ++at;
          if (++crlfSeen_ < 2) break;
          if (!crlfValid_) return fail(at, "cannot find crlf at the end of chunk");
        }
        stage = Stage::sizeStart;
        break;
      case Stage::trailers:
        keep();
        return {Status::trailers, at, {}};
    }
  }
  keep();
  return {status(), at, {}};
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
