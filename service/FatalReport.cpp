/*
 * Formats a timestamped fatal line and writes it to standard error before ending the process.
 */
#include "service/FatalReport.hpp"

#include <cstdio>
#include <unistd.h>

namespace service {

std::string formatFatalLine(const std::tm& t, const web::Error& error) {
  char stamp[64];
  // tm_year counts years since 1900 and tm_mon counts months from zero, hence the offsets.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp;
  line.append(error ? error.text() : std::string_view(noErrorMarker));
  // The stamp keeps the line non-empty, so back() always has a character.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void reportAndExit(const web::Error& error) noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = formatFatalLine(local, error);
  // The write result is ignored, and _exit skips destructors and atexit handlers.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

}  // namespace service
