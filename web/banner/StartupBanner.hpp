#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

// The web layer's own name and version, shown centred in the banner's title
// line (at most 47 columns, so it never touches the frame).
inline constexpr std::string_view webLayerTitle = "Hello Backend web layer v1.0.0";

// A pre-forking parent sets this variable to "1" in its children, so only the
// parent prints the banner.
inline constexpr std::string_view preforkChildVariable = "HELLO_BACKEND_PREFORK_CHILD";

// What the banner tells about the server besides its address.
struct BannerFacts {
  std::uint32_t handlerCount = 0;
  bool prefork = false;
  // The listening network is IPv6 only: an empty host then reads "[::1]".
  bool ipv6Only = false;
};

// Returns the whole coloured banner, from its leading empty line to its
// trailing one, for a server listening on `address` ("host:port", split at
// the last colon). `usableProcessors` is shown as the process count only
// when the facts say the server pre-forks; otherwise one process serves.
[[nodiscard]] std::string bannerText(std::string_view address, bool secure, const BannerFacts& facts,
                                     std::string_view title, std::int64_t pid, unsigned usableProcessors = 1);

// Returns whether the banner keeps its colours: not when `term` is exactly
// "dumb", nor when `noColor` is exactly "1", nor when standard output is not
// a terminal. An unset variable is passed as empty.
[[nodiscard]] bool wantsColour(std::string_view term, std::string_view noColor, bool isTerminal) noexcept;

// Prints the banner for a server listening on `address` to standard output in
// one write, coloured only where wantsColour() says so, and nothing at all in
// a pre-forked child. A failed write is ignored: the server serves anyway.
void printStartupBanner(std::string_view address, bool secure, const BannerFacts& facts);

}  // namespace web
