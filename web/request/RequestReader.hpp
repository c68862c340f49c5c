#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "web/request/BodyStore.hpp"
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
  BodyStoreSettings bodyStore;
};

enum class ReadStatus : unsigned char {
  done,        // the head (or body) is read; its bytes are consumed
  incomplete,  // waiting was off and the buffered bytes hold no whole head; nothing consumed
  wouldBlock,  // the source has nothing now: call again with the same arguments once readable
  // No storage for more body bytes now (the memory budget is spent and no
  // temporary file can be made): call again with the same arguments once
  // budget is given back. Nothing more was read from the source.
  waitForStorage,
  // Body bytes are on their way to a temporary file and the body takes no
  // more until they are written: call again with the same arguments once
  // they are (see notifyWhenWritten). Nothing more was read from the source.
  waitForWriter,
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
  explicit RequestReader(const ReaderSettings& settings) noexcept
      : settings_(&settings), store_(settings.bodyStore) {}

  // Reads the next request head from `buf`, reading from `src` as needed when
  // `wait` is on. `firstRequest` tells the connection's first request from
  // later ones (a read failure before any byte is answered only on the first).
  // On done, `req` holds the head, its views point into `buf` (valid until the
  // next head is read), and exactly the head's bytes are consumed.
  [[nodiscard]] ReadOutcome readRequestHead(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                            bool firstRequest, bool wait);

  // Reads the body that the head of `req` announces, whole, consuming exactly
  // its bytes from `buf` and `src`; `req.body` then views it (in memory or in
  // a read-only mapping of a temporary file) until the next reset(), or
  // releaseBody(). `afterContinue` is on when the interim 100 answer was sent
  // before it. The request's views stay valid: when a chunked body needs the
  // buffer's room, they move to `req.storage` first.
  [[nodiscard]] ReadOutcome readRequestBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                            bool afterContinue);

  // Forgets any partial state and frees the last body; called between
  // requests.
  void reset() noexcept;
  // Frees the body of `req` (memory, budget or file), and the form read
  // from it, once nothing needs them.
  void releaseBody(IncomingRequest& req) noexcept {
    if (store_.place() == BodyStore::Place::none) return;
    req.body = {};
    req.form.clear();
    req.hasForm = false;
    store_.release();
  }
  // After waitForWriter: names what the loop that read the body is handed
  // back once the bytes are written (see WriteCompletions).
  void notifyWhenWritten(void* waiter) noexcept { store_.notifyWhenWritten(waiter); }

 private:
  // `ending`: the framing is read whole; the body waits to be viewable.
  enum class Stage : unsigned char { idle, declared, chunked, trailers, ending };

  // The outcome of a head cut by the end of the stream or a failed read.
  ReadOutcome endHead(const ReadBuffer& buf, IncomingRequest& req, const ReadResult& r, bool firstRequest);
  ReadOutcome readFramedBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req, bool afterContinue);
  ReadOutcome readDeclared(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  // Reads the chunks into the body, through the buffer or, for long chunk
  // data, straight into the body; the decoder judges every byte of framing.
  ReadOutcome readChunked(ByteSource& src, ReadBuffer& buf, IncomingRequest& req, bool afterContinue);
  // Reads the trailer section after the last chunk.
  ReadOutcome readTrailers(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  ReadOutcome finishDeclared(const ReadResult* cut);
  // Makes the body viewable once its framing is read, and reads a form
  // from it; resumable while the last bytes are being written.
  ReadOutcome endFramedBody(IncomingRequest& req);
  // Reads into the buffer's free room, making room first if there is none.
  ReadResult readIntoBuffer(ByteSource& src, ReadBuffer& buf, IncomingRequest& req);
  // Room for up to `want` more body bytes (at most BodyStore::roomBytes),
  // so that appending that many will not wait either. Empty when the body
  // cannot be stored now; storageOutcome() then says why.
  std::span<char> bodyRoom(std::size_t want);
  // Makes sure that storing up to `n` more body bytes will not wait; false
  // when it would (storageOutcome() says why).
  bool reserveBody(std::size_t n);
  // Stores `n` body bytes: those at `bytes`, or, when `bytes` is the start
  // of the last room, the first `n` read into it. False when they cannot be
  // stored now (nothing stored); storageOutcome() then says why.
  bool appendBody(const char* bytes, std::size_t n);
  // Makes `req.body` view the stored bytes; false when a body kept in a file
  // cannot be mapped.
  bool endBody(IncomingRequest& req);
  ReadOutcome storageOutcome() const;

  const ReaderSettings* settings_;
  HeadParser head_;
  TrailerParser trailers_;
  bool headStarted_ = false;
  bool viewsInBuffer_ = false;  // the request's views point into the buffer
  bool multipart_ = false;
  Stage stage_ = Stage::idle;
  std::string_view boundary_;
  // A form body whose stream was cut (set whenever a declared body
  // starts): how, for the form's error.
  bool formCut_ = false;
  Error cutFailure_;
  BodyStore store_;
  std::span<char> room_;               // the last room bodyRoom() gave
  BodyStore::Status storeStatus_ = BodyStore::Status::ok;  // why the last store fell short
  ChunkDecoder chunks_;
};

}  // namespace web
