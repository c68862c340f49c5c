#include <csignal>
#include <sys/resource.h>

#include "service/Application.hpp"
#include "service/FatalReport.hpp"
#include "service/Greeting.hpp"

namespace {

// Lets the connection limit be reached where the system allows it.
void raiseOpenFilesLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  // A console that has gone away must not end the service: writes to it fail
  // and are ignored. Sockets are written with MSG_NOSIGNAL anyway.
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
  auto app = service::createApplication();
  app->registerGet("/api", {service::greetingHandler});
  service::reportAndExit(app->listenOn(":3000"));
}
