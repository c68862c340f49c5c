#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "web/request/ByteSource.hpp"
#include "web/request/ChunkDecoder.hpp"
#include "web/request/HeadParser.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/request/ReadBuffer.hpp"
#include "web/request/RequestReadError.hpp"
#include "web/request/TrailerParser.hpp"

namespace web {

struct ReaderSettings {
  std::int64_t requestBodyLimit = 4 * 1024 * 1024;
  bool preParseMultipartForms = true;
};

enum class ReadStatus : unsigned char {
  done,        // the head (or body) is read; its bytes are consumed
  incomplete,  // waiting was off and the buffered bytes hold no whole head; nothing consumed
  wouldBlock,  // the source has nothing now: call again with the same arguments once readable
  quietClose,  // close the connection without an answer
  failed,      // `error` says why
};

struct ReadOutcome {
  ReadStatus status = ReadStatus::done;
  RequestReadError error;
};

// Reads requests from one connection, one at a time. It keeps the scanning
// state of a head or body that arrives in pieces, so bytes already examined
// are not examined again after a wouldBlock.
class RequestReader {
 public:
  explicit RequestReader(const ReaderSettings& settings) noexcept : settings_(&settings) {}

  // Reads the next request head from `buf`, reading from `src` as needed when
  // `wait` is on. `firstRequest` tells the connection's first request from
  // later ones (a read failure before any byte is answered only on the first).
  // On done, `req` holds the head, its views point into `buf` (valid until the
  // next head is read), and exactly the head's bytes are consumed.
  [[nodiscard]] ReadOutcome readRequestHead(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                            bool firstRequest, bool wait);

  // Reads the body that the head of `req` announces into `req.body`, whole,
  // consuming exactly its bytes from `buf` and `src`. `afterContinue` is on
  // when the interim 100 answer was sent before it. The request's views stay
  // valid: when a chunked body needs the buffer's room, they move to
  // `req.storage` first.
  [[nodiscard]] ReadOutcome readRequestBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                            bool afterContinue);

  // Forgets any partial state; called between requests.
  void reset() noexcept;

 private:
  enum class Stage : unsigned char { idle, declared, chunked, trailers };

  // The outcome of a head cut by the end of the stream or a failed read.
  ReadOutcome endHead(const ReadBuffer& buf, IncomingRequest& req, const ReadResult& r, bool firstRequest);
  ReadOutcome readFramedBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req, bool afterContinue);
  ReadOutcome readDeclared(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  // Reads the chunks into the body, through the buffer or, for long chunk
  // data, straight into the body; the decoder judges every byte of framing.
  ReadOutcome readChunked(ByteSource& src, ReadBuffer& buf, IncomingRequest& req, bool afterContinue);
  // Reads the trailer section after the last chunk.
  ReadOutcome readTrailers(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  ReadOutcome finishDeclared(IncomingRequest& req, const ReadResult* cut);
  // Reads into the buffer's free room, making room first if there is none.
  ReadResult readIntoBuffer(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  // Room in `req.body` for up to `want` more bytes, grown geometrically.
  std::span<char> bodyRoom(IncomingRequest& req, std::size_t want);
  void appendBody(IncomingRequest& req, const char* bytes, std::size_t n);
  void endBody(IncomingRequest& req) noexcept;

  const ReaderSettings* settings_;
  HeadParser head_;
  TrailerParser trailers_;
  bool headStarted_ = false;
  bool viewsInBuffer_ = false;  // the request's views point into the buffer
  bool multipart_ = false;
  Stage stage_ = Stage::idle;
  std::string_view boundary_;
  std::size_t bodyFilled_ = 0;  // bytes of req.body that hold body bytes
  ChunkDecoder chunks_;
};

}  // namespace web
