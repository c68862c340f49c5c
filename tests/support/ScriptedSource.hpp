#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/request/ByteSource.hpp"

namespace testing_support {

// One thing a read can give: bytes, "nothing now", the end of the stream or
// a network failure (with or without a time-out).
struct ScriptStep {
  enum class Kind : unsigned char { data, wouldBlock, endOfStream, failure };
  Kind kind = Kind::endOfStream;
  std::string bytes;  // data: delivered over as many reads as it takes
  std::string failureText;
  bool timedOut = false;

  static ScriptStep data(std::string bytes) { return {Kind::data, std::move(bytes), {}, false}; }
  static ScriptStep wouldBlock() { return {Kind::wouldBlock, {}, {}, false}; }
  static ScriptStep end() { return {Kind::endOfStream, {}, {}, false}; }
  static ScriptStep failure(std::string text, bool timedOut) { return {Kind::failure, {}, std::move(text), timedOut}; }
};

// A ByteSource that plays a script: each read takes the next step (a data
// step may span several reads when the reader offers less room than it
// holds). Once the script is played, every read gives `last`.
class ScriptedSource final : public web::ByteSource {
 public:
  ScriptedSource() = default;
  explicit ScriptedSource(std::vector<ScriptStep> steps, ScriptStep last = ScriptStep::end());

  ScriptedSource& add(ScriptStep step);
  void setLast(ScriptStep last) { last_ = std::move(last); }

  web::ReadResult read(std::span<char> into) override;

  // True when the script ends in "nothing now" for ever.
  bool lastBlocks() const noexcept { return last_.kind == ScriptStep::Kind::wouldBlock; }
  // True when every step has been played.
  bool played() const noexcept { return steps_.empty(); }
  std::size_t reads() const noexcept { return reads_; }
  // Reads offered no room: a reader must never make one.
  std::size_t emptyReads() const noexcept { return emptyReads_; }
  // The largest room a read offered.
  std::size_t largestRoom() const noexcept { return largestRoom_; }
  // Bytes delivered so far.
  std::size_t delivered() const noexcept { return delivered_; }

 private:
  web::ReadResult play(const ScriptStep& step, std::span<char> into, bool& finished);

  std::deque<ScriptStep> steps_;
  std::size_t offset_ = 0;  // bytes of the front data step already delivered
  ScriptStep last_ = ScriptStep::end();
  std::size_t reads_ = 0;
  std::size_t emptyReads_ = 0;
  std::size_t largestRoom_ = 0;
  std::size_t delivered_ = 0;
};

// The ways the same bytes can arrive.
enum class Arrival : unsigned char {
  whole,            // one read
  splitAt,          // two reads, cut at a given index
  byteByByte,       // one byte per read
  byteThenBlock,    // one byte per read, each followed by "nothing now"
  pieces,           // reads of a given size
  piecesThenBlock,  // reads of a given size, each whole piece followed by "nothing now"
};

// Returns the steps that deliver `bytes` in the given way (`n` is the split
// index or the piece size).
std::vector<ScriptStep> arrive(std::string_view bytes, Arrival arrival, std::size_t n = 0);

}  // namespace testing_support
