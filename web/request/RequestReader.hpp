#pragma once

#include <cstdint>

#include "web/request/ByteSource.hpp"
#include "web/request/IncomingRequest.hpp"
#include "web/request/ReadBuffer.hpp"
#include "web/request/RequestReadError.hpp"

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
  // On done, `req` holds the head and its bytes are consumed from `buf`.
  ReadOutcome readRequestHead(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                              bool firstRequest, bool wait);

  // Reads the body that the head of `req` announces into `req.body`, whole.
  // `afterContinue` is on when the interim 100 answer was sent before it.
  ReadOutcome readRequestBody(ByteSource& src, ReadBuffer& buf, IncomingRequest& req,
                              bool afterContinue);

  // Forgets any partial state; called between requests.
  void reset() noexcept;

 private:
  const ReaderSettings* settings_;
  std::uint32_t scanned_ = 0;  // head bytes already searched for the end of the head
  std::int64_t bodyRemaining_ = -1;
};

}  // namespace web
