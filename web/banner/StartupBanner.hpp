#pragma once

#include <cstdint>
#include <string_view>

namespace web {

struct BannerFacts {
  std::uint32_t handlerCount = 0;
  bool prefork = false;
};

// Prints the framed start-up banner for a server listening on `address`
// ("host:port") to standard output, in one write.
void printStartupBanner(std::string_view address, bool secure, const BannerFacts& facts);

}  // namespace web
