#pragma once

namespace web {

// Returns how many processors this process may run on (its affinity mask),
// or the machine's count when the mask cannot be read; at least 1.
[[nodiscard]] unsigned usableProcessors() noexcept;

}  // namespace web
