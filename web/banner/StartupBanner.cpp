/*
 * Builds and prints a boxed startup banner. bannerText assembles up to eight lines with the local
 * layout helpers: a rule, the centred title, one or two address lines, a blank line, two lines of
 * facts and a closing rule. It then prefixes each line with frameColour. printStartupBanner skips
 * pre-forked children, supplies the process id and processor count, strips the colour when
 * wantsColour says no, and writes the text to standard output.
 */
#include "web/banner/StartupBanner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "web/banner/TerminalText.hpp"
#include "web/base/Processors.hpp"

namespace web {
namespace {

constexpr std::string_view frameColour = "\x1b[90m";
constexpr std::string_view valueColour = "\x1b[96m";
constexpr std::string_view resetColour = "\x1b[0m";

constexpr std::size_t contentColumns = 49;
// The width between the borders: contentLine puts one space on each side of contentColumns of
// content, so 49 + 2 = 51.
constexpr std::size_t innerColumns = 51;

constexpr std::string_view horizontal = "─";

// The leading space lines the corners up with the space that starts each contentLine.
std::string horizontalRule(std::string_view left, std::string_view right) {
  std::string line(" ");
  line.append(left);
  for (std::size_t i = 0; i < innerColumns; ++i) line.append(horizontal);
  line.append(right);
  return line;
}

// Pads `shown` (of `width` columns) to the content width: an odd remainder
// puts its extra space on the right. Wider texts get no padding at all and
// push the right border out rather than lose characters.
std::string centred(std::string_view shown, std::size_t width) {
  // For a 30-column title, pad is (49 - 30) / 2 = 9, which gives 9 + 30 + 9 = 48 columns, so the
  // check below adds one more space on the right to make 49.
  const std::size_t pad = width < contentColumns ? (contentColumns - width) / 2 : 0;
  std::string out(pad, ' ');
  out.append(shown);
  out.append(pad, ' ');
  if (width + 2 * pad < contentColumns) out.push_back(' ');
  return out;
}

std::string contentLine(std::string_view content) {
  std::string line(" │ ");
  line.append(content);
  line.append(" │");
  return line;
}

// Right-aligns `value` in a field of `width` by leading dots, then a space.
// The dots count bytes, not columns: every value shown is ASCII.
std::string dottedField(std::string_view value, std::size_t width) {
  // For example, "12" in a width of 14 gets 12 dots and then the space.
  std::string out(value.size() < width ? width - value.size() : 0, '.');
  out.push_back(' ');
  // "Disabled" stays in the frame colour; every other value is wrapped in valueColour and then
  // switches back to frameColour.
  if (value == "Disabled") {
    out.append(value);
  } else {
    out.append(valueColour).append(value).append(frameColour);
  }
  return out;
}

std::string_view environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string bannerText(std::string_view address, bool secure, const BannerFacts& facts, std::string_view title,
                       std::int64_t pid, unsigned usableProcessors) {
  // The split is at the last colon, so a bracketed IPv6 host keeps its own colons: "[::1]:8080"
  // gives host "[::1]" and port "8080". With no colon, the whole address is the port.
  const std::size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? address : address.substr(colon + 1);
  if (host.empty()) host = facts.ipv6Only ? "[::1]" : "0.0.0.0";
  const std::string_view scheme = secure ? "https" : "http";

  std::string shownTitle(valueColour);
  shownTitle.append(title).append(frameColour);

  // Eight slots fit the longest case: two rules, the title, two address lines, the blank line and
  // two lines of facts.
  std::string lines[8];
  std::size_t count = 0;
  lines[count++] = std::string(frameColour) + horizontalRule("┌", "┐");
  // The width is measured on the bare title, since the colour escapes in shownTitle take no
  // columns.
  lines[count++] = contentLine(centred(shownTitle, displayWidth(title)));
  if (host == "0.0.0.0") {
    // Every interface: show the address a local browser can open.
    const std::string local = std::string(scheme) + "://127.0.0.1:" + std::string(port);
    const std::string bound = "(bound on host 0.0.0.0 and port " + std::string(port) + ")";
    lines[count++] = contentLine(centred(local, local.size()));
    lines[count++] = contentLine(centred(bound, bound.size()));
  } else {
    const std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::string(port);
    lines[count++] = contentLine(centred(url, url.size()));
  }
  lines[count++] = " │" + std::string(innerColumns, ' ') + "│";

  const std::string handlers = std::to_string(facts.handlerCount);
  // Without prefork one process is shown, whatever usableProcessors holds.
  const std::string processes = facts.prefork ? std::to_string(usableProcessors) : "1";
  lines[count++] = " │ Handlers " + dottedField(handlers, 14) + "  Processes " + dottedField(processes, 12) + " │";
  lines[count++] = " │ Prefork ." + dottedField(facts.prefork ? "Enabled" : "Disabled", 14) + "  PID ...." +
                   dottedField(std::to_string(pid), 14) + " │";
  lines[count++] = horizontalRule("└", "┘") + std::string(resetColour);

  std::string text("\n");
  for (std::size_t i = 0; i < count; ++i) {
    // Every line starts with frameColour, even the last one after its reset, and ends with a space
    // and a newline.
    text.append(frameColour).append(lines[i]).append(" \n");
  }
  text.push_back('\n');
  return text;
}

bool wantsColour(std::string_view term, std::string_view noColor, bool isTerminal) noexcept {
  return isTerminal && term != "dumb" && noColor != "1";
}

void printStartupBanner(std::string_view address, bool secure, const BannerFacts& facts) {
  // A pre-forked child sees the variable as "1" and prints nothing; the parent prints the banner.
  if (environmentValue(preforkChildVariable) == "1") return;
  const unsigned processors = facts.prefork ? usableProcessors() : 1;
  std::string text = bannerText(address, secure, facts, webLayerTitle, static_cast<std::int64_t>(::getpid()),
                                processors);
  if (!wantsColour(environmentValue("TERM"), environmentValue("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1)) {
    text = stripColour(text);
  }
  // One write in practice; a short write or an interrupt only continues it.
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of zero bytes, gives up and leaves the rest unprinted.
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace web
