#pragma once

#include <ctime>
#include <string>

#include "web/base/Error.hpp"

namespace service {

// The text of the fatal line when serving ended without an error.
inline constexpr const char* noErrorMarker = "serving ended without an error";

// Returns the fatal line: the local date and time "YYYY/MM/DD HH:MM:SS ",
// the message, and a line feed unless the message ends with one.
std::string formatFatalLine(const std::tm& localTime, const web::Error& error);

// Writes the fatal line for `error` (or the marker) to standard error in one
// write and ends the process at once with status 1.
[[noreturn]] void reportAndExit(const web::Error& error) noexcept;

}  // namespace service
