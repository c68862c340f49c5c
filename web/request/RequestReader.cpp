/*
 * Reads one request head and then its body from a connection's ReadBuffer and ByteSource, keeping
 * partial state across wouldBlock and the storage waits. readRequestHead runs the head parser over
 * the buffered bytes and leaves the request's views pointing into the buffer. readRequestBody then
 * picks declared-length or chunked reading from the framing, storing bytes through BodyStore, and
 * ends by making the body viewable and optionally parsing a multipart form. stage_ records where a
 * resumed call continues. Bytes are consumed with skip so views stay valid, and before any
 * compaction the views are shifted or copied into req.storage.
 */
#include "web/request/RequestReader.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "web/base/CharClass.hpp"
#include "web/request/MultipartForm.hpp"

namespace web {
namespace {

// Chunk data at least this long is read straight into the body; shorter
// chunks come through the buffer with the framing around them, so a body of
// small chunks costs one read per buffer's worth rather than two per chunk.
constexpr std::uint64_t directChunkRead = 2048;

ReadOutcome outcome(ReadStatus status) { return {status, {}}; }

ReadOutcome failWith(Error e) { return {ReadStatus::failed, classifyReadError(std::move(e))}; }

ReadOutcome malformed(std::string text) {
  return {ReadStatus::failed, {ReadErrorKind::MalformedRequest, Error::make(std::move(text))}};
}

// The Error also carries the headerBufferOverflow kind, so classifying it, or an error wrapping
// it, yields the same kind.
ReadOutcome headOverflow(std::string_view what) {
  return {ReadStatus::failed,
          {ReadErrorKind::HeaderBufferOverflow,
           Error::make(std::string(what) + " does not fit the read buffer", ErrorKind::headerBufferOverflow)}};
}

ReadOutcome bodyTooLarge() {
  return {ReadStatus::failed,
          {ReadErrorKind::BodyTooLarge, Error::make("body size exceeds the given limit", ErrorKind::bodyTooLarge)}};
}

// True for an empty view, so endHead closes quietly when the stream ends with nothing buffered.
bool onlyLineBreaks(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return chars::isLineBreak[static_cast<unsigned char>(c)]; });
}

// True only when all of `v` lies in [lo, lo + n): with lo at 100 and n 50, a view at 120 of size
// 30 matches and one of size 31 does not. std::less orders unrelated pointers, and a null view
// never matches.
bool within(std::string_view v, const char* lo, std::size_t n) {
  const std::less<const char*> before;
  return v.data() != nullptr && !before(v.data(), lo) && !before(lo + n, v.data() + v.size());
}

// Moves the views into bytes [from, from + n) along with the bytes, which
// now start at `to`.
void shiftViews(IncomingRequest& req, const char* from, std::size_t n, const char* to) {
  req.forEachView([&](std::string_view& v) {
    // A view that began 10 bytes after `from` now begins 10 bytes after `to`.
    if (within(v, from, n)) v = {to + (v.data() - from), v.size()};
  });
}

// Copies every view into the buffer's block (or into the request's storage)
// into the request's storage, so the block can be reused. The rare path of
// a chunked body whose framing needs the room the head occupied.
void moveViewsToStorage(IncomingRequest& req, std::string_view block) {
  // The copy comes first: views into storage are retargeted to `old` before storage is cleared, so
  // their bytes survive the clear.
  const std::string old(req.storage);
  const char* oldBase = req.storage.data();
  const std::size_t oldSize = req.storage.size();
  std::size_t total = 0;
  req.forEachView([&](std::string_view& v) {
    if (within(v, oldBase, oldSize)) {
      v = {old.data() + (v.data() - oldBase), v.size()};
      total += v.size();
    } else if (within(v, block.data(), block.size())) {
      total += v.size();
    }
  });
  req.storage.clear();
  // Reserving the total means the appends below never reallocate, so views already pointed into
  // storage stay valid.
  req.storage.reserve(total);
  req.forEachView([&](std::string_view& v) {
    if (within(v, old.data(), old.size()) || within(v, block.data(), block.size())) {
      const std::size_t at = req.storage.size();
      req.storage.append(v);
      v = {req.storage.data() + at, v.size()};
    }
  });
}

bool hasField(const IncomingRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(), [&](const HeaderField& h) { return h.name == name; });
}

}  // namespace

void RequestReader::reset() noexcept {
  head_.reset();
  trailers_.reset();
  headStarted_ = false;
  viewsInBuffer_ = false;
  multipart_ = false;
  stage_ = Stage::idle;
  boundary_ = {};
  // Frees the last body; this is also why readRequestHead resets a non-idle body state before a
  // new head.
  store_.release();
  // The chunk decoder is made afresh when a chunked body starts, so a
  // request without one costs nothing for it here.
}

ReadOutcome RequestReader::readRequestHead(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                           bool firstRequest, bool wait) {
  for (;;) {
    if (!buf.empty()) {
      // A head starts with its first byte, so that waiting for it costs
      // nothing but the read.
      if (!headStarted_) {
        // The body state was left idle by the last body, or is made so.
        if (stage_ != Stage::idle) reset();
        head_.reset();
        req.clear();
        headStarted_ = true;
      }
      const HeadParser::Result r = head_.parse(buf.data(), buf.size(), req);
      if (r.status == HeadParser::Status::complete) {
        // skip rather than consume keeps the head's bytes in place even when nothing is left, so
        // the views in `req` stay valid.
        buf.skip(r.length);
        headStarted_ = false;
        viewsInBuffer_ = true;
        return outcome(ReadStatus::done);
      }
      if (r.status == HeadParser::Status::failed) {
        reset();
        return failWith(makeHeadError(head_.takeError(), buf.view()));
      }
    }
    // Without waiting, whatever was buffered has been parsed and nothing is consumed.
    if (!wait) return outcome(ReadStatus::incomplete);
    if (buf.empty()) {
      // The whole buffer for the next head.
      buf.compact();
    } else if (buf.space().empty()) {
      // A buffer full of bytes that form no head: blank lines alone close quietly, anything else
      // is an overflow.
      if (buf.full()) {
        reset();
        return onlyLineBreaks(buf.view()) ? outcome(ReadStatus::quietClose) : headOverflow("request head");
      }
      // Room for the rest of the head, made only when it is needed.
      const char* before = buf.data();
      buf.compact();
      // compact moved the unconsumed bytes back by the consumed count, so views already parsed
      // from them move by the same offset.
      shiftViews(req, before, buf.size(), buf.data());
    }
    ReadResult r = src.read(buf.space());
    if (r.status == ReadResult::Status::data) {
      // The reported size is clamped to the room given.
      buf.commit(std::min(r.size, buf.space().size()));
      continue;
    }
    if (r.status == ReadResult::Status::wouldBlock) return outcome(ReadStatus::wouldBlock);
    return endHead(buf, req, r, firstRequest);
  }
}

ReadOutcome RequestReader::endHead(const ReadBuffer& buf, IncomingRequest& req, const ReadResult& r,
                                   bool firstRequest) {
  // headStarted_ is read before reset() clears it: with no head begun, `req` still holds the last
  // request and is cleared here.
  if (!headStarted_) req.clear();
  reset();
  // A failed read with nothing buffered is reported only for the first request; later ones close
  // quietly.
  if (r.status == ReadResult::Status::failure && buf.empty()) {
    return firstRequest ? failWith(r.failure) : outcome(ReadStatus::quietClose);
  }
  if (onlyLineBreaks(buf.view())) return outcome(ReadStatus::quietClose);
  // A cut head is quoted with the stream's end or the read failure as its cause.
  return failWith(makeHeadError(r.status == ReadResult::Status::endOfStream ? Error::endOfStream() : r.failure, buf.view()));
}

ReadOutcome RequestReader::readRequestBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                           bool afterContinue) {
  // Most requests have no body; they are answered before the framed cases.
  if (stage_ == Stage::idle && req.framing == BodyFraming::none) {
    req.body = {};
    req.form.clear();
    req.hasForm = false;
    // GET and HEAD keep the length they were given.
    if (req.method != "GET" && req.method != "HEAD") req.contentLength = 0;
    return outcome(ReadStatus::done);
  }
  return readFramedBody(src, buf, req, afterContinue);
}

ReadOutcome RequestReader::readFramedBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                                          bool afterContinue) {
  // Setup happens only when a body starts; resumed calls go straight on to the stage they left.
  if (stage_ == Stage::idle) {
    req.body = {};
    req.form.clear();
    req.hasForm = false;
    store_.release();
    room_ = {};
    switch (req.framing) {
      case BodyFraming::none:
        if (req.method != "GET" && req.method != "HEAD") req.contentLength = 0;
        return outcome(ReadStatus::done);
      case BodyFraming::declaredLength:
        // The declared length is checked against the limit before any byte is read.
        if (req.contentLength > settings_->requestBodyLimit) return bodyTooLarge();
        if (req.contentLength <= 0) return outcome(ReadStatus::done);
        boundary_ = settings_->preParseMultipartForms ? multipartFormBoundary(req.contentType) : std::string_view();
        // A form is parsed only when a boundary was found and no Content-Encoding header is
        // present.
        multipart_ = !boundary_.empty() && !hasField(req, "Content-Encoding");
        formCut_ = false;
        store_.begin(static_cast<std::size_t>(req.contentLength), true);
        stage_ = Stage::declared;
        break;
      case BodyFraming::chunked:
        store_.begin(static_cast<std::size_t>(settings_->requestBodyLimit), false);
        // The decoder gets the body limit, so it reports tooLarge rather than storing past it.
        chunks_ = ChunkDecoder(static_cast<std::uint64_t>(settings_->requestBodyLimit));
        stage_ = Stage::chunked;
        break;
    }
  }

  ReadOutcome o;
  if (stage_ != Stage::ending) {
    o = stage_ == Stage::declared ? readDeclared(src, buf, req) : readChunked(src, buf, req, afterContinue);
    // ending persists, so a wait inside endFramedBody resumes there without reading more.
    if (o.status == ReadStatus::done) stage_ = Stage::ending;
  }
  if (stage_ == Stage::ending) o = endFramedBody(req);
  // Only the three wait statuses keep the stage; every other outcome returns to idle.
  if (o.status != ReadStatus::wouldBlock && o.status != ReadStatus::waitForStorage &&
      o.status != ReadStatus::waitForWriter) {
    stage_ = Stage::idle;
  }
  return o;
}

ReadOutcome RequestReader::endFramedBody(IncomingRequest& req) {
  if (!endBody(req)) return storageOutcome();
  if (!multipart_) return outcome(ReadStatus::done);
  Error e = readMultipartForm(req.body, boundary_, req.form);
  if (!e) {
    req.hasForm = true;
    return outcome(ReadStatus::done);
  }
  req.form.clear();
  // For a cut form body, a read failure replaces the parser's error; a plain end of stream leaves
  // the parser's error.
  if (formCut_ && cutFailure_) e = std::move(cutFailure_);
  return failWith(Error::wrap("cannot read multipart/form-data body: %w", std::move(e)));
}

ReadOutcome RequestReader::readDeclared(ByteSource& src, ReadBuffer& buf, IncomingRequest& req) {
  const auto want = static_cast<std::size_t>(req.contentLength);
  while (store_.size() < want) {
    // Bytes already buffered after the head come first: with Content-Length 100 and 30 buffered,
    // 30 are stored and skipped, then reads ask for room for 70.
    if (!buf.empty()) {
      const std::size_t n = std::min(buf.size(), want - store_.size());
      if (!appendBody(buf.data(), n)) return storageOutcome();
      buf.skip(n);
      continue;
    }
    const std::span<char> room = bodyRoom(want - store_.size());
    if (room.empty()) return storageOutcome();
    // The read goes straight into the store's room, bypassing the buffer.
    const ReadResult r = src.read(room);
    switch (r.status) {
      case ReadResult::Status::data:
        if (!appendBody(room.data(), std::min(r.size, room.size()))) return storageOutcome();
        break;
      case ReadResult::Status::wouldBlock:
        // A body bound for a file holds no writer block while its peer pauses.
        store_.flush();
        return outcome(ReadStatus::wouldBlock);
      case ReadResult::Status::endOfStream:
      case ReadResult::Status::failure:
        return finishDeclared(&r);
    }
  }
  return finishDeclared(nullptr);
}

ReadOutcome RequestReader::finishDeclared(const ReadResult* cut) {
  // No cut result means the whole declared body arrived.
  if (cut == nullptr) return outcome(ReadStatus::done);
  if (multipart_) {
    // A form whose closing delimiter arrived is whole even if the stream
    // ended before the declared length.
    formCut_ = true;
    cutFailure_ = cut->status == ReadResult::Status::failure ? cut->failure : Error();
    // The form parser decides whether the cut body is still a whole form.
    return outcome(ReadStatus::done);
  }
  if (cut->status == ReadResult::Status::endOfStream) return malformed("unexpected EOF");
  return failWith(cut->failure);
}

ReadResult RequestReader::readIntoBuffer(ByteSource& src, ReadBuffer& buf, IncomingRequest& req) {
  if (buf.space().empty()) {
    // Compacting would move bytes under the request's views, so they are copied to req.storage
    // first, once.
    if (viewsInBuffer_) {
      moveViewsToStorage(req, buf.block());
      viewsInBuffer_ = false;
    }
    buf.compact();
  }
  ReadResult r = src.read(buf.space());
  if (r.status == ReadResult::Status::data) buf.commit(std::min(r.size, buf.space().size()));
  return r;
}

ReadOutcome RequestReader::readChunked(ByteSource& src, ReadBuffer& buf, IncomingRequest& req, bool afterContinue) {
  if (stage_ == Stage::trailers) return readTrailers(src, buf, req);
  for (;;) {
    while (!buf.empty()) {
      // Room for whatever data the decoder may hand out, made before it
      // moves on: decoded data cannot be given back, so it must fit.
      if (!reserveBody(buf.size())) return storageOutcome();
      const ChunkDecoder::Result d = chunks_.decode(buf.data(), buf.size());
      if (!d.data.empty() && !appendBody(d.data.data(), d.data.size())) return storageOutcome();
      buf.skip(d.consumed);
      if (d.status == ChunkDecoder::Status::trailers) {
        trailers_.reset();
        stage_ = Stage::trailers;
        return readTrailers(src, buf, req);
      }
      if (d.status == ChunkDecoder::Status::tooLarge) return bodyTooLarge();
      if (d.status == ChunkDecoder::Status::failed) {
        return {ReadStatus::failed, {ReadErrorKind::MalformedRequest, chunks_.takeError()}};
      }
    }
    ReadResult r;
    // Reached only with the buffer drained; with 9000 bytes of a chunk still due, up to 9000 are
    // read straight into body room, and dataPlaced tells the decoder they arrived outside it.
    if (chunks_.dataLeft() >= directChunkRead) {
      const std::span<char> room = bodyRoom(static_cast<std::size_t>(chunks_.dataLeft()));
      if (room.empty()) return storageOutcome();
      r = src.read(room);
      if (r.status == ReadResult::Status::data) {
        const std::size_t n = std::min(r.size, room.size());
        if (!appendBody(room.data(), n)) return storageOutcome();
        chunks_.dataPlaced(n);
        continue;
      }
    } else {
      r = readIntoBuffer(src, buf, req);
      if (r.status == ReadResult::Status::data) continue;
    }
    if (r.status == ReadResult::Status::wouldBlock) {
      store_.flush();
      return outcome(ReadStatus::wouldBlock);
    }
    ChunkDecoder::Ending e =
        chunks_.streamEnded(r.status == ReadResult::Status::failure ? r.failure : Error(), afterContinue);
    return e.quietClose ? outcome(ReadStatus::quietClose) : ReadOutcome{ReadStatus::failed, std::move(e.error)};
  }
}

ReadOutcome RequestReader::readTrailers(ByteSource& src, ReadBuffer& buf, IncomingRequest& req) {
  for (;;) {
    if (!buf.empty()) {
      TrailerParser::Result t = trailers_.parse(buf.data(), buf.size(), req);
      // Trailer fields parsed into `req` view the buffer, so a later compaction must move them
      // first.
      viewsInBuffer_ = true;
      if (t.status == TrailerParser::Status::complete) {
        buf.skip(t.length);
        return outcome(ReadStatus::done);
      }
      if (t.status == TrailerParser::Status::failed) return failWith(makeHeadError(std::move(t.cause), buf.view()));
    }
    // A full buffer holding an unfinished trailer section cannot grow.
    if (buf.full()) return headOverflow("trailer section");
    const ReadResult r = readIntoBuffer(src, buf, req);
    if (r.status == ReadResult::Status::data) continue;
    if (r.status == ReadResult::Status::wouldBlock) {
      store_.flush();
      return outcome(ReadStatus::wouldBlock);
    }
    if (r.status == ReadResult::Status::endOfStream) {
      // The body is whole; an unfinished trailer section is dropped.
      buf.skip(buf.size());
      return outcome(ReadStatus::done);
    }
    return failWith(makeHeadError(r.failure, buf.view()));
  }
}

std::span<char> RequestReader::bodyRoom(std::size_t want) {
  // room_ is cleared first, so a refused room leaves no stale span for appendBody to match.
  room_ = {};
  storeStatus_ = store_.room(want, room_);
  return room_;
}

bool RequestReader::reserveBody(std::size_t n) {
  storeStatus_ = store_.reserve(n);
  return storeStatus_ == BodyStore::Status::ok;
}

bool RequestReader::appendBody(const char* bytes, std::size_t n) {
  // A pointer equal to the last room means the bytes were read into it and only need committing;
  // others are copied.
  if (!room_.empty() && bytes == room_.data()) {
    room_ = {};
    storeStatus_ = store_.commit(n);
  } else {
    storeStatus_ = store_.append(bytes, n);
  }
  return storeStatus_ == BodyStore::Status::ok;
}

bool RequestReader::endBody(IncomingRequest& req) {
  storeStatus_ = store_.finish(req.body);
  return storeStatus_ == BodyStore::Status::ok;
}

ReadOutcome RequestReader::storageOutcome() const {
  if (storeStatus_ == BodyStore::Status::wait) return outcome(ReadStatus::waitForStorage);
  if (storeStatus_ == BodyStore::Status::writing) return outcome(ReadStatus::waitForWriter);
  // Any status other than wait or writing is a failure of the store.
  return failWith(store_.failure());
}

}  // namespace web
