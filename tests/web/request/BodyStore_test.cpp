/*
 * Checks BodyBudget, a byte count shared by bodies held in memory, and BodyStore, which keeps one
 * request body on the heap up to smallBytes, in memory when the budget covers its whole expected
 * size, or else in a temporary file filled by a shared writer thread. Bytes arrive through room
 * then commit or through append, and finish gives a view of the whole body, a read-only mapping
 * for a file. A store answers wait when it cannot place bytes yet and writing while the writer
 * holds its block; the helpers here retry after awaitWriter.
 */
#include "web/request/BodyStore.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "web/request/MultipartForm.hpp"

namespace {

using web::BodyBudget;
using web::BodyStore;
using Place = BodyStore::Place;
using Status = BodyStore::Status;

// Bodies up to this size stay on the heap whatever the budget.
constexpr std::size_t small = BodyStore::smallBytes;
constexpr std::size_t mib = 1024 * 1024;

// Bytes vary with position, and the i / 251 term shifts the 26-letter cycle every 251 bytes, so a
// run stored at a wrong offset does not compare equal by chance.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Stores `bytes` through rooms of at most `piece` bytes, as a socket read
// would fill them; stops at the first status other than ok. A body in a
// file goes on once the writer thread is idle, as its loop would.
Status storeThroughRooms(BodyStore& store, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    std::span<char> room;
    // Asks for room for all that is left; the store may offer less, and piece caps the copy
    // further to mimic a short socket read.
    const Status s = store.room(bytes.size(), room);
    // The writer still holds this body's block, so nothing was offered; wait for it and ask again.
    if (s == Status::writing) {
      BodyStore::awaitWriter();
      continue;
    }
    // wait and failed end the loop and go back to the caller.
    if (s != Status::ok) return s;
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), piece, bytes.size()});
    std::memcpy(room.data(), bytes.data(), n);
    // Only the n bytes actually copied are committed, and a commit status other than ok also ends
    // the loop.
    if (const Status c = store.commit(n); c != Status::ok) return c;
    bytes.remove_prefix(n);
  }
  return Status::ok;
}

Status storeByAppending(BodyStore& store, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(piece, bytes.size());
    // append takes all n bytes or none; the same piece is offered again after writing, and bytes
    // advance only on ok.
    const Status s = store.append(bytes.data(), n);
    if (s == Status::writing) {
      BodyStore::awaitWriter();
      continue;
    }
    if (s != Status::ok) return s;
    bytes.remove_prefix(n);
  }
  return Status::ok;
}

// finish(), once the writer has the last bytes on disk.
Status finishWritten(BodyStore& store, std::string_view& view) {
  Status s = store.finish(view);
  // finish answers writing while the last block is still queued, and is simply called again.
  while (s == Status::writing) {
    BodyStore::awaitWriter();
    s = store.finish(view);
  }
  return s;
}

std::string tempDirectory() {
  // TMPDIR when set and non-empty, else /var/tmp.
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/var/tmp";
}

// With a limit of 100, 60 fits, 41 would make 101, and 40 fills it exactly. take goes past the
// limit regardless, leaving 110 used, and give counts a release so waiters can notice freed
// budget.
TEST(BodyBudget, TakesOnlyWhatFitsAndCountsWhatIsForced) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.tryTake(60));
  EXPECT_FALSE(budget.tryTake(41));
  EXPECT_TRUE(budget.tryTake(40));
  EXPECT_FALSE(budget.tryTake(1));
  budget.take(10);  // past the limit
  EXPECT_EQ(budget.used(), 110u);
  EXPECT_FALSE(budget.tryTake(1)) << "nothing fits while overdrawn";
  const auto before = budget.releases();
  budget.give(110);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_GT(budget.releases(), before);
}

// The limit is a sixteenth of the memory size capped at 64 MiB: 24 GiB gives 1.5 GiB, capped to 64
// MiB; 512 MiB gives 32 MiB; 0 falls back to 64 MiB.
TEST(BodyBudget, ProcessBudgetIsSixtyFourMiBOrASixteenthOfMemory) {
  EXPECT_EQ(BodyBudget::defaultLimit(24ull * 1024 * mib), 64 * mib);
  EXPECT_EQ(BodyBudget::defaultLimit(512 * mib), 32 * mib);
  EXPECT_EQ(BodyBudget::defaultLimit(0), 64 * mib);
  EXPECT_LE(BodyBudget::process().limit(), 64 * mib);
}

// Four threads take and give 20000 times each; a lost update would leave used non-zero.
TEST(BodyBudget, CountsExactlyAcrossThreads) {
  BodyBudget budget(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&budget] {
      for (int i = 0; i < 20000; ++i) {
        if (budget.tryTake(7)) budget.give(7);
        budget.take(3);
        budget.give(3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.used(), 0u);
}

struct PlaceCase {
  const char* name;
  std::size_t size;
  bool declared;      // the length is known up front
  bool budgetSpent;   // other bodies hold the whole budget
  Place expected;
};

// Up to smallBytes a body stays on the heap even with the budget spent; one byte more moves it to
// memory when the budget has room, else to a file. A declared body takes its size from the budget,
// a chunked one the 4 MiB limit passed to begin. Every case runs through both write paths and
// three piece sizes.
TEST(BodyStore, KeepsSmallBodiesOnTheHeapAndLargeOnesWhereTheBudgetAllows) {
  const PlaceCase cases[] = {
      {"declared, just under the in-memory size", small - 1, true, false, Place::heap},
      {"declared, exactly the in-memory size", small, true, false, Place::heap},
      {"declared, just over the in-memory size", small + 1, true, false, Place::memory},
      {"declared, just under, budget spent", small - 1, true, true, Place::heap},
      {"declared, exactly, budget spent", small, true, true, Place::heap},
      {"declared, just over, budget spent", small + 1, true, true, Place::file},
      {"declared, the body limit", 4 * mib, true, false, Place::memory},
      {"declared, the body limit, budget spent", 4 * mib, true, true, Place::file},
      {"chunked, just under the in-memory size", small - 1, false, false, Place::heap},
      {"chunked, exactly the in-memory size", small, false, false, Place::heap},
      {"chunked, just over the in-memory size", small + 1, false, false, Place::memory},
      {"chunked, just under, budget spent", small - 1, false, true, Place::heap},
      {"chunked, just over, budget spent", small + 1, false, true, Place::file},
      {"chunked, the body limit, budget spent", 4 * mib, false, true, Place::file},
  };
  for (const PlaceCase& c : cases) {
    for (const bool throughRooms : {true, false}) {
      for (const std::size_t piece : {std::size_t{1000}, std::size_t{4096}, std::size_t{100000}}) {
        SCOPED_TRACE(testing::Message() << c.name << (throughRooms ? ", read into rooms" : ", appended")
                                        << ", pieces of " << piece);
        // Each run gets its own 16 MiB budget; the spent case takes all of it first, so only what
        // the test took remains after release.
        BodyBudget budget(16 * mib);
        if (c.budgetSpent) {
          ASSERT_TRUE(budget.tryTake(16 * mib));
        }
        web::BodyStoreSettings settings{&budget, tempDirectory()};
        BodyStore store(settings);
        // A chunked body passes the 4 MiB limit as its size, with declared false.
        store.begin(c.declared ? c.size : 4 * mib, c.declared);
        const std::string bytes = patterned(c.size);
        ASSERT_EQ(throughRooms ? storeThroughRooms(store, bytes, piece) : storeByAppending(store, bytes, piece),
                  Status::ok);
        EXPECT_EQ(store.place(), c.expected);
        std::string_view view;
        ASSERT_EQ(finishWritten(store, view), Status::ok);
        EXPECT_EQ(view.size(), bytes.size());
        EXPECT_TRUE(view == bytes);
        store.release();
        EXPECT_EQ(budget.used(), c.budgetSpent ? 16 * mib : 0u) << "everything given back";
      }
    }
  }
}

// The budget of 10 MiB fits two 4 MiB bodies but not a third.
TEST(BodyStore, ALargeBodyInMemoryTakesItsWholeSizeFromTheBudgetAtOnce) {
  BodyBudget budget(10 * mib);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore first(settings);
  first.begin(4 * mib, true);
  // One stored byte is enough to take the whole declared 4 MiB.
  ASSERT_EQ(first.append("x", 1), Status::ok);
  EXPECT_EQ(first.place(), Place::memory);
  EXPECT_EQ(budget.used(), 4 * mib);

  BodyStore second(settings);
  second.begin(4 * mib, false);  // chunked: up to the limit
  // Past smallBytes the chunked body takes its whole 4 MiB limit, bringing the total to 8 MiB.
  ASSERT_EQ(storeByAppending(second, patterned(small + 1), 4096), Status::ok);
  EXPECT_EQ(second.place(), Place::memory);
  EXPECT_EQ(budget.used(), 8 * mib);

  // Only 2 MiB is left, less than this body's 4 MiB.
  BodyStore third(settings);
  third.begin(4 * mib, true);
  ASSERT_EQ(third.append("y", 1), Status::ok);
  EXPECT_EQ(third.place(), Place::file) << "what is left of the budget does not cover it";

  // Releasing all three gives every byte back.
  first.release();
  second.release();
  third.release();
  EXPECT_EQ(budget.used(), 0u);
}

// The temporary directory does not exist and the holder keeps the whole 8 MiB, so a body past
// smallBytes can go neither to memory nor to a file and gets wait, storing nothing. A declared
// body above smallBytes waits from its first byte.
TEST(BodyStore, WaitsWithoutTempStorageAndGoesOnWhenBudgetFrees) {
  BodyBudget budget(8 * mib);
  web::BodyStoreSettings settings{&budget, "/nonexistent/hello-backend-test"};
  BodyStore holder(settings);
  holder.begin(8 * mib, true);
  ASSERT_EQ(holder.append("h", 1), Status::ok);
  ASSERT_EQ(holder.place(), Place::memory);

  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "chunked");
    BodyStore store(settings);
    store.begin(declared ? small + 1000 : 4 * mib, declared);
    const std::string bytes = patterned(small + 1000);
    std::string_view rest = bytes;
    if (!declared) {
      // A chunked body fills the in-memory size without waiting.
      ASSERT_EQ(store.append(rest.data(), small), Status::ok);
      rest.remove_prefix(small);
    }
    std::span<char> room;
    EXPECT_EQ(store.room(rest.size(), room), Status::wait);
    EXPECT_EQ(store.append(rest.data(), 1000), Status::wait);
    EXPECT_EQ(store.size(), bytes.size() - rest.size()) << "nothing stored while waiting";

    // A change in releases() tells a waiting body to try again.
    const auto releases = budget.releases();
    holder.release();
    EXPECT_NE(budget.releases(), releases) << "waiters can tell that budget was freed";
    ASSERT_EQ(storeByAppending(store, rest, 1000), Status::ok);
    EXPECT_EQ(store.place(), Place::memory);
    std::string_view view;
    ASSERT_EQ(finishWritten(store, view), Status::ok);
    EXPECT_TRUE(view == bytes);
    store.release();
    // The holder takes the whole budget back for the next round.
    holder.begin(8 * mib, true);
    ASSERT_EQ(holder.append("h", 1), Status::ok);
  }
}

// With a budget of 0 this 3 MiB body goes to a file, and a second finish returns the same mapping.
TEST(BodyStore, ABodyInAFileIsSeenThroughAReadOnlyMapping) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore store(settings);
  const std::string bytes = patterned(3 * mib + 17);
  store.begin(4 * mib, false);
  ASSERT_EQ(storeThroughRooms(store, bytes, 60000), Status::ok);
  ASSERT_EQ(store.place(), Place::file);
  std::string_view view;
  ASSERT_EQ(finishWritten(store, view), Status::ok);
  EXPECT_TRUE(view == bytes);
  std::string_view again;
  ASSERT_EQ(store.finish(again), Status::ok);
  EXPECT_EQ(again.data(), view.data()) << "finishing twice maps once";
  EXPECT_EQ(budget.used(), 0u);
}

// The form is parsed straight from the mapped file view; readMultipartForm returns a falsy value
// on success, and the 200000-byte file part must come back unchanged.
TEST(BodyStore, AMultipartFormKeptInAFileParsesAsFromMemory) {
  const std::string file = patterned(200000);
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body += file;
  body += "\r\n--XyZ--\r\n";

  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore store(settings);
  store.begin(body.size(), true);
  ASSERT_EQ(storeThroughRooms(store, body, 4096), Status::ok);
  ASSERT_EQ(store.place(), Place::file);
  std::string_view view;
  ASSERT_EQ(finishWritten(store, view), Status::ok);

  std::vector<web::FormPart> parts;
  ASSERT_FALSE(web::readMultipartForm(view, "XyZ", parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "title");
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_EQ(parts[1].name, "upload");
  EXPECT_EQ(parts[1].fileName, "a.bin");
  EXPECT_TRUE(parts[1].data == file);
}

// begin on a store that holds a body gives that body's budget back, so three rounds of 4 MiB hold
// only 4 MiB at a time. Until bytes arrive the place is none, and finish gives an empty view.
TEST(BodyStore, BeginAgainReleasesThePreviousBody) {
  BodyBudget budget(64 * mib);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore store(settings);
  for (int round = 0; round < 3; ++round) {
    store.begin(4 * mib, true);
    ASSERT_EQ(store.append("abc", 3), Status::ok);
    EXPECT_EQ(budget.used(), 4 * mib);
  }
  store.begin(10, true);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(store.place(), Place::none);
  // Starting non-empty shows that finish really sets the view.
  std::string_view view = "not empty";
  ASSERT_EQ(finishWritten(store, view), Status::ok);
  EXPECT_TRUE(view.empty());
}

// Holds the writer thread still while it lives: blocks queue up unwritten.
class PausedWriter {
 public:
  // Lets the writer finish what it holds before pausing it.
  PausedWriter() {
    BodyStore::awaitWriter();
    BodyStore::pauseWriter(true);
  }
  // Resuming in the destructor keeps a failed assertion from leaving the writer paused for later
  // tests.
  ~PausedWriter() { resume(); }
  void resume() { BodyStore::pauseWriter(false); }
};

// Files in this process may grow to `bytes` at most while it lives; a write
// beyond fails with EFBIG instead of raising a signal.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ turns a write past RLIMIT_FSIZE into an EFBIG error; only the soft limit is
  // lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Waits for the writer first, so its queued writes still run under the lowered limit before the
  // old limit and handler come back.
  ~FileSizeLimit() {
    BodyStore::awaitWriter();
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// With the writer paused, the first full block is queued, and room, append, reserve and finish all
// answer writing without taking a byte until it is written.
TEST(BodyStore, ABodyInAFileTakesNothingWhileItsBlockIsBeingWritten) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore store(settings);
  // Three blocks and 5 bytes, so the body ends in a partial block.
  const std::string bytes = patterned(3 * BodyStore::roomBytes + 5);
  store.begin(bytes.size(), true);
  PausedWriter paused;
  std::string_view rest = bytes;
  // Appends 4096-byte pieces until one whole block is filled and handed to the writer.
  for (std::size_t n = 0; n < BodyStore::roomBytes; n += 4096) {
    ASSERT_EQ(store.append(rest.data(), 4096), Status::ok);
    rest.remove_prefix(4096);
  }
  ASSERT_EQ(store.place(), Place::file);
  // The full block is with the writer, which does not write it yet.
  std::span<char> room;
  EXPECT_EQ(store.room(100, room), Status::writing);
  EXPECT_EQ(store.append(rest.data(), 1), Status::writing);
  EXPECT_EQ(store.reserve(1), Status::writing);
  std::string_view view;
  EXPECT_EQ(store.finish(view), Status::writing);
  EXPECT_EQ(store.size(), BodyStore::roomBytes) << "nothing taken while the block is being written";

  paused.resume();
  ASSERT_EQ(storeThroughRooms(store, rest, 5000), Status::ok);
  ASSERT_EQ(finishWritten(store, view), Status::ok);
  EXPECT_TRUE(view == bytes);
}

// flush hands the 1000 bytes of a partly filled block to the writer, so the next append waits on
// it just as after a full block.
TEST(BodyStore, ABodyWhosePeerPausesHandsItsPartBlockToTheWriter) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  BodyStore store(settings);
  // One block and 3000 bytes, so the first 1000 bytes are only part of a block.
  const std::string bytes = patterned(BodyStore::roomBytes + 3000);
  store.begin(bytes.size(), true);
  PausedWriter paused;
  ASSERT_EQ(store.append(bytes.data(), 1000), Status::ok);
  ASSERT_EQ(store.place(), Place::file);
  store.flush();
  EXPECT_EQ(store.append(bytes.data() + 1000, 1000), Status::writing) << "the part block is with the writer";
  paused.resume();
  ASSERT_EQ(storeByAppending(store, std::string_view(bytes).substr(1000), 777), Status::ok);
  std::string_view view;
  ASSERT_EQ(finishWritten(store, view), Status::ok);
  EXPECT_TRUE(view == bytes);
}

// With the writer paused, writerBlocks bodies each hand over one full block and use up the pool; a
// further body gets wait and stores nothing until the writer runs and frees its blocks.
TEST(BodyStore, BodiesInFilesShareABoundedPoolOfWriterBlocks) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  const std::string block = patterned(BodyStore::roomBytes);
  std::vector<std::unique_ptr<BodyStore>> stores;
  PausedWriter paused;
  for (std::size_t i = 0; i < BodyStore::writerBlocks; ++i) {
    stores.push_back(std::make_unique<BodyStore>(settings));
    stores.back()->begin(2 * BodyStore::roomBytes, true);
    ASSERT_EQ(stores.back()->append(block.data(), block.size()), Status::ok) << "body " << i;
  }
  BodyStore late(settings);
  late.begin(2 * BodyStore::roomBytes, true);
  EXPECT_EQ(late.append(block.data(), 10), Status::wait) << "every block is on its way to a file";
  EXPECT_EQ(late.size(), 0u);

  paused.resume();
  BodyStore::awaitWriter();
  // Once blocks are free again, the late body and then each earlier one complete to two whole
  // blocks.
  ASSERT_EQ(storeByAppending(late, block + block, 4096), Status::ok);
  std::string_view view;
  ASSERT_EQ(finishWritten(late, view), Status::ok);
  EXPECT_TRUE(view == block + block);
  for (auto& store : stores) {
    ASSERT_EQ(storeByAppending(*store, block, 50000), Status::ok);
    ASSERT_EQ(finishWritten(*store, view), Status::ok);
    EXPECT_TRUE(view == block + block);
  }
}

// Files may not grow past 100000 bytes, so a 300000-byte body in a file fails; the failure text
// carries the system's message for EFBIG, and finish keeps reporting failed.
TEST(BodyStore, AFailedWriteOfTheTemporaryFileFailsTheBody) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  for (const bool throughRooms : {true, false}) {
    SCOPED_TRACE(throughRooms ? "read into rooms" : "appended");
    // The limit is set for each round, and its destructor restores it before the next.
    const FileSizeLimit limit(100000);
    BodyStore store(settings);
    store.begin(4 * mib, true);
    const std::string bytes = patterned(300000);
    EXPECT_EQ(throughRooms ? storeThroughRooms(store, bytes, 4096) : storeByAppending(store, bytes, 4096),
              Status::failed);
    EXPECT_EQ(store.failure().text(), "cannot write the request body to a temporary file: File too large");
    std::string_view view;
    EXPECT_EQ(finishWritten(store, view), Status::failed);
  }
}

// A store is destroyed once with its full block still queued and once after finishing, while its
// mapping and file wait to be closed; the writer finishes either job alone and the budget ends at
// 0.
TEST(BodyStore, ABodyReleasedWhileItsBlockIsQueuedIsLeftToTheWriter) {
  BodyBudget budget(0);
  web::BodyStoreSettings settings{&budget, tempDirectory()};
  const std::string bytes = patterned(BodyStore::roomBytes + 10);
  {
    PausedWriter paused;
    for (const bool finished : {false, true}) {
      auto store = std::make_unique<BodyStore>(settings);
      store->begin(bytes.size(), true);
      ASSERT_EQ(store->append(bytes.data(), BodyStore::roomBytes), Status::ok);  // queued
      ASSERT_EQ(store->append(bytes.data(), 1), Status::writing);
      if (finished) {
        paused.resume();
        ASSERT_EQ(storeByAppending(*store, std::string_view(bytes).substr(BodyStore::roomBytes), 10), Status::ok);
        std::string_view view;
        ASSERT_EQ(finishWritten(*store, view), Status::ok);
        BodyStore::pauseWriter(true);
        // Its mapping and file now wait in the queue to be closed.
      }
      // Destroying the store here leaves its queued work to the writer.
      store.reset();
    }
  }
  // The outer PausedWriter has resumed by now; waiting lets the writer drain the queue before the
  // check.
  BodyStore::awaitWriter();
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
