// Reading a kept-alive GET /api allocates nothing once the request's
// containers have their capacity. Every allocation of this test program is
// counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "support/allocation/AllocationCounter.hpp"
#include "ReadTrace.hpp"
#include "support/ScriptedSource.hpp"
#include "web/request/RequestReader.hpp"

namespace {

using testing_support::ScriptedSource;
using testing_support::ScriptStep;

TEST(RequestReaderAllocation, ReadsAKeptAliveGetWithoutAllocating) {
  constexpr std::string_view get = "GET /api HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += get;
  ScriptedSource src({ScriptStep::data(std::string(get)), ScriptStep::data(pipelined.substr(0, 1000)),
                      ScriptStep::data(pipelined.substr(1000))},
                     ScriptStep::wouldBlock());
  request_testing::ReaderSetUp r;
  auto& [block, buf, req, settings, reader] = r;
  const auto readOne = [&] {
    for (;;) {
      const web::ReadOutcome head = reader.readRequestHead(src, buf, req, false, true);
      if (head.status == web::ReadStatus::wouldBlock) continue;
      ASSERT_EQ(head.status, web::ReadStatus::done);
      break;
    }
    ASSERT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::done);
    ASSERT_EQ(req.target, "/api");
    req.clear();
    reader.reset();
  };

  readOne();  // the first request gives the containers their capacity
  const long before = testing_support::allocationCount();
  for (int i = 0; i < 40; ++i) readOne();
  EXPECT_EQ(testing_support::allocationCount() - before, 0);

  // The counter does see allocations: a failed head makes its error text.
  ScriptedSource bad({ScriptStep::data("GET\r\n\r\n")});
  const long beforeBad = testing_support::allocationCount();
  EXPECT_EQ(reader.readRequestHead(bad, buf, req, true, true).status, web::ReadStatus::failed);
  EXPECT_GT(testing_support::allocationCount() - beforeBad, 0);
}

}  // namespace
