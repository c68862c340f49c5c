/*
 * Plays a queue of ScriptSteps as ByteSource reads and records how it was read. read() drops empty
 * data steps, then plays the front step through play(). play() copies as much of a data step as
 * the offered room holds and uses offset_ to track its place in the step, and the step is popped
 * only once it is used up. With the queue empty, last_ answers every read; a data last_ is played
 * by one read and then replaced by end of stream. arrive() builds step lists that cut the same
 * bytes in different ways.
 */
#include "support/ScriptedSource.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support {

ScriptedSource::ScriptedSource(std::vector<ScriptStep> steps, ScriptStep last)
    : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())), last_(std::move(last)) {}

ScriptedSource& ScriptedSource::add(ScriptStep step) {
  steps_.push_back(std::move(step));
  return *this;
}

web::ReadResult ScriptedSource::play(const ScriptStep& step, std::span<char> into, bool& finished) {
  // Each non-data step is used up by a single read.
  finished = true;
  switch (step.kind) {
    case ScriptStep::Kind::data: {
      // Example: a 10-byte step read with 4 bytes of room delivers 4, 4, then 2 bytes over three
      // reads, and offset_ goes 4, 8, then back to 0.
      const std::size_t n = std::min(into.size(), step.bytes.size() - offset_);
      std::memcpy(into.data(), step.bytes.data() + offset_, n);
      offset_ += n;
      delivered_ += n;
      finished = offset_ == step.bytes.size();
      // offset_ is shared by all steps, so it is reset here for the next data step to start at its
      // first byte.
      if (finished) offset_ = 0;
      return {web::ReadResult::Status::data, n, {}};
    }
    case ScriptStep::Kind::wouldBlock:
      return {web::ReadResult::Status::wouldBlock, 0, {}};
    case ScriptStep::Kind::endOfStream:
      return {web::ReadResult::Status::endOfStream, 0, {}};
    case ScriptStep::Kind::failure:
      return {web::ReadResult::Status::failure, 0, web::Error::network(step.failureText, step.timedOut)};
  }
  return {};
}

web::ReadResult ScriptedSource::read(std::span<char> into) {
  ++reads_;
  largestRoom_ = std::max(largestRoom_, into.size());
  // A read with no room is counted and answered with wouldBlock, and no step is used up.
  if (into.empty()) {
    ++emptyReads_;
    return {web::ReadResult::Status::wouldBlock, 0, {}};
  }
  // Empty data steps deliver nothing; a read never reports zero bytes.
  while (!steps_.empty() && steps_.front().kind == ScriptStep::Kind::data && steps_.front().bytes.empty()) {
    steps_.pop_front();
  }
  bool finished = false;
  if (steps_.empty()) {
    web::ReadResult r = play(last_, into, finished);
    if (last_.kind == ScriptStep::Kind::data) last_ = ScriptStep::end();
    return r;
  }
  web::ReadResult r = play(steps_.front(), into, finished);
  // A partly delivered data step stays at the front, and offset_ marks where the next read
  // continues.
  if (finished) steps_.pop_front();
  return r;
}

std::vector<ScriptStep> arrive(std::string_view bytes, Arrival arrival, std::size_t n) {
  std::vector<ScriptStep> steps;
  switch (arrival) {
    case Arrival::whole:
      steps.push_back(ScriptStep::data(std::string(bytes)));
      break;
    case Arrival::splitAt:
      steps.push_back(ScriptStep::data(std::string(bytes.substr(0, n))));
      // The cut is clamped: with n past the end, the first step holds all bytes and the second is
      // empty, which read() skips.
      steps.push_back(ScriptStep::data(std::string(bytes.substr(std::min(n, bytes.size())))));
      break;
    case Arrival::byteByByte:
    case Arrival::byteThenBlock:
      for (const char c : bytes) {
        steps.push_back(ScriptStep::data(std::string(1, c)));
        if (arrival == Arrival::byteThenBlock) steps.push_back(ScriptStep::wouldBlock());
      }
      break;
    case Arrival::pieces:
    case Arrival::piecesThenBlock: {
      // A piece size of 0 is taken as 1.
      const std::size_t piece = std::max<std::size_t>(n, 1);
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        steps.push_back(ScriptStep::data(std::string(bytes.substr(at, piece))));
        // Only a full piece is followed by wouldBlock. For 10 bytes in pieces of 4, the steps are
        // 4, block, 4, block, 2, with no block after the short tail.
        if (arrival == Arrival::piecesThenBlock && bytes.size() - at >= piece) steps.push_back(ScriptStep::wouldBlock());
      }
      break;
    }
  }
  return steps;
}

}  // namespace testing_support
