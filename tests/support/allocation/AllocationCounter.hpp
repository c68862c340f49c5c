#pragma once

#include <string>

// Counts every heap allocation of the process (every form of operator new,
// all threads). A test that includes this header gets the counting
// allocator linked in (see tests/CMakeLists.txt); others keep the usual one.
namespace testing_support {

// Allocations counted since the process started.
long allocationCount() noexcept;

// From now on, the call stacks of the first few allocations are kept.
void keepAllocationStacks() noexcept;
// Prints the kept call stacks to standard error; returns a note saying so.
std::string describeKeptStacks();

}  // namespace testing_support
