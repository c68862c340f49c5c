#include "web/banner/StartupBanner.hpp"

#include <string>
#include <unistd.h>

namespace web {

void printStartupBanner(std::string_view address, bool, const BannerFacts&) {
  std::string text = "\nlistening on ";
  text.append(address).append("\n\n");
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace web
