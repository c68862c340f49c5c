#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// Returns `text` with its escape sequences taken out, for output that no
// terminal will interpret. An escape byte followed by "[" goes together with
// every byte up to and including the first "@" or ASCII letter; an escape byte
// followed by any other byte goes together with that byte; a lone escape byte
// at the very end goes too. Every other byte passes unchanged.
[[nodiscard]] std::string stripColour(std::string_view text);

// Returns how many terminal cells `utf8` takes. Wide (East Asian) characters
// count two, combining marks and control characters none, and a byte that
// starts no valid UTF-8 sequence counts one, as a terminal shows it as one
// replacement character.
[[nodiscard]] std::size_t displayWidth(std::string_view utf8) noexcept;

}  // namespace web
