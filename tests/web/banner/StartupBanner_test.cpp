/*
 * Checks the framed startup banner that bannerText builds from a listen address, a secure flag,
 * handler facts, a title, a process id and a processor count. A worked example is compared byte
 * for byte, once after stripColour removes its escapes and once with its grey and cyan escapes in
 * place. A table of cases then checks that every framed line keeps a width of 55 display cells and
 * that a given line occurs. wantsColour is checked on its own against TERM, NO_COLOR and whether
 * output goes to a terminal.
 */
#include "web/banner/StartupBanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "web/banner/TerminalText.hpp"

namespace {

// The title is 13 cells wide, so in the 49-cell title field of the worked example it gets (49 -
// 13) / 2 = 18 spaces on each side.
constexpr std::string_view title13 = "Hello web 1.0";

// Repeats a whole string rather than one char, because the border piece "─" is several UTF-8 bytes
// and std::string(n, c) takes a single byte.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// getline drops each newline, so a banner that starts with one newline and ends with two splits
// into an empty first line and an empty last line, as BordersStayInPlace expects.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string workedExample() {
  return web::bannerText("0.0.0.0:3000", false, {2, false}, title13, 4812);
}

TEST(BannerText, WorkedExamplePlainIsExact) {
  const std::string expected = "\n"
                               " ┌" + repeat("─", 51) + "┐ \n"
                               " │ " + spaces(18) + "Hello web 1.0" + spaces(18) + " │ \n"
                               " │" + spaces(15) + "http://127.0.0.1:3000" + spaces(15) + "│ \n"
                               " │" + spaces(7) + "(bound on host 0.0.0.0 and port 3000)" + spaces(7) + "│ \n"
                               " │" + spaces(51) + "│ \n"
                               " │ Handlers ............. 2  Processes ........... 1 │ \n"
                               " │ Prefork ....... Disabled  PID .............. 4812 │ \n"
                               " └" + repeat("─", 51) + "┘ \n"
                               "\n";
  EXPECT_EQ(web::stripColour(workedExample()), expected);
}

// The frame is grey and only the title and the values are cyan, each cyan run followed by grey
// again. The top border line carries grey twice, and the reset comes just before the bottom line's
// trailing space, so stripping gives exactly the plain example.
TEST(BannerText, WorkedExampleColouredIsExact) {
  const std::string grey = "\x1b[90m";
  const std::string cyan = "\x1b[96m";
  const std::string reset = "\x1b[0m";
  const std::string expected = "\n" +
      grey + grey + " ┌" + repeat("─", 51) + "┐ \n" +
      grey + " │ " + spaces(18) + cyan + "Hello web 1.0" + grey + spaces(18) + " │ \n" +
      grey + " │" + spaces(15) + "http://127.0.0.1:3000" + spaces(15) + "│ \n" +
      grey + " │" + spaces(7) + "(bound on host 0.0.0.0 and port 3000)" + spaces(7) + "│ \n" +
      grey + " │" + spaces(51) + "│ \n" +
      grey + " │ Handlers ............. " + cyan + "2" + grey + "  Processes ........... " + cyan + "1" + grey +
      " │ \n" +
      grey + " │ Prefork ....... Disabled  PID .............. " + cyan + "4812" + grey + " │ \n" +
      grey + " └" + repeat("─", 51) + "┘" + reset + " \n" +
      "\n";
  EXPECT_EQ(workedExample(), expected);
}

// One banner to render: the inputs passed to bannerText and the lines its stripped output must
// contain.
struct FrameCase {
  const char* name;
  std::string address;
  web::BannerFacts facts;
  std::string title;
  std::int64_t pid;
  unsigned processors;
  std::vector<std::string> expectedLines;  // after stripping, each must occur
};

TEST(BannerText, BordersStayInPlace) {
  const FrameCase cases[] = {
      {"one-digit pid", "0.0.0.0:3000", {2, false}, "T", 7, 1,
       {" │ Prefork ....... Disabled  PID ................. 7 │ "}},
      {"fourteen-digit pid fills the field", "0.0.0.0:3000", {2, false}, "T", 12345678901234, 1,
       {" │ Prefork ....... Disabled  PID .... 12345678901234 │ "}},
      {"two-digit handler count", "0.0.0.0:3000", {12, false}, "T", 4812, 1,
       {" │ Handlers ............ 12  Processes ........... 1 │ "}},
      {"ten-digit handler count", "0.0.0.0:3000", {4000000000u, false}, "T", 4812, 1,
       {" │ Handlers .... 4000000000  Processes ........... 1 │ "}},
      {"prefork shows processors", "0.0.0.0:3000", {2, true}, "T", 4812, 16,
       {" │ Handlers ............. 2  Processes .......... 16 │ ",
        " │ Prefork ........ Enabled  PID .............. 4812 │ "}},
      {"named host gets one address line", "127.0.0.1:8080", {2, false}, "T", 1, 1,
       {" │" + spaces(15) + "http://127.0.0.1:8080" + spaces(15) + "│ "}},
      {"empty host reads every interface", ":3000", {2, false}, "T", 1, 1,
       {" │" + spaces(7) + "(bound on host 0.0.0.0 and port 3000)" + spaces(7) + "│ "}},
      {"empty host on an IPv6-only network", ":3000", {2, false, true}, "T", 1, 1,
       {" │" + spaces(17) + "http://[::1]:3000" + spaces(17) + "│ "}},
      {"odd address puts the extra space right", "10.0.0.1:80", {2, false}, "T", 1, 1,
       {" │" + spaces(16) + "http://10.0.0.1:80" + spaces(17) + "│ "}},
      {"even title gets an extra space right", "0.0.0.0:3000", {2, false}, "Hi", 1, 1,
       {" │ " + spaces(23) + "Hi" + spaces(24) + " │ "}},
      {"wide title is centred by cells", "0.0.0.0:3000", {2, false}, "\xe6\x97\xa5\xe6\x9c\xac v1", 1, 1,
       {" │ " + spaces(21) + "\xe6\x97\xa5\xe6\x9c\xac v1" + spaces(21) + " │ "}},
      {"47-column title", "0.0.0.0:3000", {2, false}, std::string(47, 'x'), 1, 1,
       {" │  " + std::string(47, 'x') + "  │ "}},
      {"secure scheme", "0.0.0.0:443", {2, false}, "T", 1, 1,
       {" │" + spaces(15) + "https://127.0.0.1:443" + spaces(15) + "│ "}},
  };
  for (const FrameCase& c : cases) {
    // Only the last case ends in :443, so it alone renders https.
    const bool secure = c.address.ends_with(":443");
    // Widths are measured on stripped text, since colour escapes take no cells on a terminal.
    const std::string text =
        web::stripColour(web::bannerText(c.address, secure, c.facts, c.title, c.pid, c.processors));
    const std::vector<std::string> lines = splitLines(text);
    // At least the blank first line, one framed line and the blank last line must be there for the
    // checks below to mean anything.
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines.front(), "") << c.name;
    EXPECT_EQ(lines.back(), "") << c.name;
    // Skips the blank first and last lines and requires every line between them to fill the 55
    // cells of the worked example.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(web::displayWidth(lines[i]), 55u) << c.name << ", line " << i << ": " << lines[i];
    }
    for (const std::string& want : c.expectedLines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << c.name << ": no line\n" << want
                                                                          << "\nin\n" << text;
    }
  }
}

// In coloured text Enabled and the processor count 4 sit between cyan and grey, while the address
// link starts without cyan; Disabled is found right after plain dots, so it is not coloured.
TEST(BannerText, ColoursOnlyTheValuesAndTheTitle) {
  const std::string text = web::bannerText("127.0.0.1:8080", false, {2, true}, "T", 99, 4);
  EXPECT_NE(text.find("\x1b[96mEnabled\x1b[90m"), std::string::npos);
  EXPECT_NE(text.find("\x1b[96m4\x1b[90m"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[96mhttp"), std::string::npos);
  const std::string plain = web::bannerText("127.0.0.1:8080", false, {2, false}, "T", 99, 4);
  EXPECT_NE(plain.find("....... Disabled  PID"), std::string::npos);
}

// webLayerTitle must be non-empty and at most 47 cells, the widest title the table shows inside
// the frame with a space each side.
TEST(BannerText, ProjectTitleFitsTheFrame) {
  EXPECT_LE(web::displayWidth(web::webLayerTitle), 47u);
  EXPECT_FALSE(web::webLayerTitle.empty());
}

struct ColourCase {
  const char* name;
  std::string_view term;
  std::string_view noColor;
  bool isTerminal;
  bool expected;
};

// Off a terminal colour is off in every case. On a terminal, of the values tried, only TERM equal
// to exactly "dumb" (case and suffix matter) and NO_COLOR equal to exactly "1" turn it off; "0",
// "true", "11" and empty leave it on.
TEST(WantsColour, FollowsTermNoColorAndTheTerminal) {
  const ColourCase cases[] = {
      {"terminal, nothing set", "", "", true, true},
      {"terminal, xterm", "xterm-256color", "", true, true},
      {"terminal, dumb", "dumb", "", true, false},
      {"terminal, DUMB is not dumb", "DUMB", "", true, true},
      {"terminal, dumb with suffix", "dumb-ish", "", true, true},
      {"terminal, NO_COLOR 1", "xterm", "1", true, false},
      {"terminal, NO_COLOR 0", "xterm", "0", true, true},
      {"terminal, NO_COLOR true", "xterm", "true", true, true},
      {"terminal, NO_COLOR empty", "xterm", "", true, true},
      {"terminal, NO_COLOR 11", "xterm", "11", true, true},
      {"pipe, nothing set", "", "", false, false},
      {"pipe, xterm", "xterm", "0", false, false},
      {"pipe, dumb and NO_COLOR", "dumb", "1", false, false},
  };
  for (const ColourCase& c : cases) {
    EXPECT_EQ(web::wantsColour(c.term, c.noColor, c.isTerminal), c.expected) << c.name;
  }
}

}  // namespace
