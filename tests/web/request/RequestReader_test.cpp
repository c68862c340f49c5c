// The request reader against scripted connections: each case is raw bytes
// and how the stream ends, and the outcome of every request read from it.
// Every case runs whole, split at every index, byte by byte, and byte by
// byte with "nothing now" between the bytes, with the same outcome, and on
// every scan path the processor has.
#include "web/request/RequestReader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "ReadTrace.hpp"
#include "support/ScriptedSource.hpp"
#include "web/request/HeadScanner.hpp"

namespace {

using request_testing::traceRequests;
using testing_support::Arrival;
using testing_support::arrive;
using testing_support::ScriptedSource;
using testing_support::ScriptStep;

// How the stream goes on once a case's bytes are used up: end of stream, nothing available for
// now, or a read failure. The failure's second argument marks a time-out, and the expected traces
// show it as NetworkTimeout, where the reset shows as NetworkFailure.
const ScriptStep eof = ScriptStep::end();
const ScriptStep blocked = ScriptStep::wouldBlock();
const ScriptStep reset = ScriptStep::failure("read: connection reset by peer", false);
const ScriptStep timeout = ScriptStep::failure("read: i/o timeout", true);

// One scenario for grind: the bytes a client sends, the step played after them, and the whole
// trace that traceRequests must give for every way those bytes can arrive.
struct ReadCase {
  const char* name;
  std::string input;
  ScriptStep end;
  std::string expected;  // one line per request (see describe in ReadTrace.hpp)
  // The failure is found before the last byte arrives, so what the error
  // text quotes depends on how the bytes arrived: only the whole arrival is
  // compared in full, the others up to the first quote.
  bool textShowsArrival = false;
  // Copied into TraceOptions. With false, the stream stands for a later request on a kept-alive
  // connection, so a failure before its first byte ends quietly. The last case of
  // EndsOnEndOfStreamAndFailures expects quiet close where a first request would report
  // NetworkFailure.
  bool firstRequest = true;
};

// This process's resident memory, from /proc.
long residentKiB() {
  // statm holds the program size and then the resident set size, both counted in pages; only the
  // second is used.
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  // Pages times the page size in KiB: 300 resident pages of 4096 bytes give 300 * 4 = 1200 KiB. If
  // the file cannot be read, both fields stay 0 and so does the result.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Keeps, of each line, only what comes before its first double quote, and ends every kept line
// with a newline. Two traces therefore agree when they match up to the quoted text: "A: x
// \"q\"\nB" becomes "A: x \nB\n". A trace ending in a newline gains one empty line, the same on
// both sides of a comparison.
std::string upToFirstQuote(const std::string& s) {
  std::string out;
  std::size_t from = 0;
  while (from <= s.size()) {
    const auto nl = s.find('\n', from);
    const std::string line = s.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    out += line.substr(0, line.find('"')) + "\n";
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

// Runs the case in every arrival; reports the first that differs.
void grindOnPath(const ReadCase& c, web::scan::ScanPath path) {
  request_testing::TraceOptions options;
  options.firstRequest = c.firstRequest;
  // Each arrival gets a fresh ScriptedSource that plays the input split that way, then the case's
  // end step. Nothing read in one arrival carries into the next.
  for (const request_testing::ArrivalVariant& v : request_testing::everyArrival(c.input.size())) {
    ScriptedSource src(arrive(c.input, v.arrival, v.n), c.end);
    const std::string got = traceRequests(src, options);
    // Marked cases fail before their last byte arrives, and the error quotes the buffer as it
    // stood at that moment, which differs by arrival. Only the whole arrival is compared in full;
    // the others are compared line by line up to the first quote.
    const bool exact = v.arrival == Arrival::whole || !c.textShowsArrival;
    const bool same = exact ? got == c.expected : upToFirstQuote(got) == upToFirstQuote(c.expected);
    // A trace that matches still fails the case if the source counted any empty reads.
    if (!same || src.emptyReads() != 0) {
      ADD_FAILURE() << c.name << " (" << web::scan::scanPathName(path) << ", arrival " << static_cast<int>(v.arrival)
                    << ", at " << v.n << ")\n  got:      " << got << "\n  expected: " << c.expected
                    << "\n  empty reads: " << src.emptyReads();
      // Only the first failing arrival is reported for each path, so one broken case gives one
      // message per path instead of one per split index.
      return;
    }
  }
}

// Runs the case on every scan path this processor has: all must agree.
void grind(const ReadCase& c) {
  // The path in use is saved first and restored after the loop, so every later case and test
  // starts on the path that was active before.
  const web::scan::ScanPath atStart = web::scan::currentScanPath();
  for (const auto path : {web::scan::ScanPath::plain, web::scan::ScanPath::sse2, web::scan::ScanPath::avx2}) {
    // A path for which useScanPath returns false is skipped. Every path it accepts must give the
    // same traces.
    if (web::scan::useScanPath(path)) grindOnPath(c, path);
  }
  web::scan::useScanPath(atStart);
}

void grindAll(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) grind(c);
}

// The protocol is what follows the last space of the request line. A trailing space therefore
// leaves the protocol empty, and the target takes the rest, spaces included. A line without a
// protocol reads as HTTP/1.0. An empty, missing or lower-case protocol is marked close.
TEST(RequestReader, ReadsRequestLinesAndHeaderFields) {
  // Each expected line holds the method, target and protocol. Next come the facts the reader drew
  // from the head, such as close, host=, agent= and type=. Last come the other fields in brackets,
  // their names in canonical case. Host, Connection and Transfer-Encoding are matched in any case,
  // and identity leaves no trace. quiet close means the stream ended after the last request.
  grindAll({
      {"host and greeting path", "GET /api HTTP/1.1\r\nHost: x\r\n\r\n", eof, "GET /api HTTP/1.1 host=x\nquiet close"},
      {"blank lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", eof, "GET / HTTP/1.1\nquiet close"},
      {"line feeds alone end lines", "GET / HTTP/1.1\nHost: a\nX-A: b\n\n", eof,
       "GET / HTTP/1.1 host=a [X-A: b]\nquiet close"},
      {"names in canonical case", "GET / HTTP/1.1\r\nx-custom-NAME: v\r\nCONTENT-type: text/x\r\nuser-agent: t\r\n\r\n",
       eof, "GET / HTTP/1.1 type=text/x agent=t [X-Custom-Name: v]\nquiet close"},
      {"names in other cases among canonical ones",
       "GET / HTTP/1.1\r\nHost: h\r\nx-real-IP: 1\r\nAccept: a\r\nX-FORWARDED-for: 2\r\nVia: v\r\n\r\n", eof,
       "GET / HTTP/1.1 host=h [X-Real-Ip: 1] [Accept: a] [X-Forwarded-For: 2] [Via: v]\nquiet close"},
      {"eight names in other cases",
       "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\nX: x\r\ne: 5\r\nf: 6\r\ng: 7\r\nh-h: 8\r\n\r\n", eof,
       "GET / HTTP/1.1 [A: 1] [B: 2] [C: 3] [D: 4] [X: x] [E: 5] [F: 6] [G: 7] [H-H: 8]\nquiet close"},
      {"more names in other cases than are noted",
       "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\nX: x\r\ne: 5\r\nf: 6\r\ng: 7\r\nh-h: 8\r\ni: 9\r\n\r\n",
       eof, "GET / HTTP/1.1 [A: 1] [B: 2] [C: 3] [D: 4] [X: x] [E: 5] [F: 6] [G: 7] [H-H: 8] [I: 9]\nquiet close"},
      {"names in other cases in two pipelined heads",
       "GET /a HTTP/1.1\r\nx-a: 1\r\n\r\nGET /b HTTP/1.1\r\nX-B: 2\r\ny-c: 3\r\n\r\n", eof,
       "GET /a HTTP/1.1 [X-A: 1]\nGET /b HTTP/1.1 [X-B: 2] [Y-C: 3]\nquiet close"},
      {"special names in any case", "GET / HTTP/1.1\r\nhOST: h\r\nCONNECTION: close\r\ntransfer-ENCODING: identity\r\n\r\n",
       eof, "GET / HTTP/1.1 close host=h"},
      {"names that only resemble special ones", "GET / HTTP/1.1\r\nHosts: a\r\nHos: b\r\nUser_Agent: c\r\nContent\rType: d\r\n\r\n",
       eof, "GET / HTTP/1.1 [Hosts: a] [Hos: b] [User_agent: c] [Content\rtype: d]\nquiet close"},
      {"later Host replaces earlier", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", eof,
       "GET / HTTP/1.1 host=b\nquiet close"},
      {"spaces trimmed around values, tabs kept", "GET / HTTP/1.1\r\nX-A: \t v \t  \r\nX-B:\r\nX-C:    \r\n\r\n", eof,
       "GET / HTTP/1.1 [X-A: \t v \t] [X-B: ] [X-C: ]\nquiet close"},
      {"one carriage return dropped from a value", "GET / HTTP/1.1\r\nX-A: v\r\r\n\r\n", eof,
       "GET / HTTP/1.1 [X-A: v\r]\nquiet close"},
      {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", eof, "GET / HTTP/1.1 [: v]\nquiet close"},
      {"folded lines join the value", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\t\tthree\r\nX-B: b\r\n\r\n", eof,
       "GET / HTTP/1.1 [X-A: one two  three] [X-B: b]\nquiet close"},
      {"Expect kept as a field", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", eof,
       "GET / HTTP/1.1 [Expect: 100-continue]\nquiet close"},
      {"target with a space", "GET /a b HTTP/1.1\r\n\r\n", eof, "GET /a b HTTP/1.1\nquiet close"},
      {"no protocol", "GET /x\r\n\r\n", eof, "GET /x HTTP/1.0 close"},
      {"trailing space leaves an empty protocol", "GET / HTTP/1.1 \r\n\r\n", eof, "GET / HTTP/1.1  close"},
      {"one space after the method leaves an empty target", "GET \r\n\r\n", eof, "GET  HTTP/1.0 close"},
      {"protocol compared exactly", "GET / http/1.1\r\n\r\n", eof, "GET / http/1.1 close"},
  });
}

// Names and lines longer than a vector of the scan paths (16 and 32 bytes),
// with what decides the outcome right at and past the vector edges.
TEST(RequestReader, ReadsNamesAndLinesLongerThanAVector) {
  // With "X-A" in front, 30 'a's end a name at byte 33. In "X" plus 30 'a's, the hyphen is byte
  // 32, the last byte of a 32-byte vector, and the letter after it opens the second vector. In
  // this way each deciding byte falls right at a vector edge or just past it.
  const std::string a30(30, 'a');
  const std::string a33(33, 'a');
  const std::string line = "GET / HTTP/1.1\r\n";
  // Names in the error texts appear in canonical case, so "x-" plus 33 'a's shows as "X-A" plus 32
  // 'a's. The space case quotes 16 + 2 + 33 + 9 = 60 bytes, the 9 being " b: v\r\n\r\n". In the
  // last case the colon lies past the empty line, so reading goes on past the head, and 16 + 67 +
  // 4 + 34 = 121 bytes are quoted.
  grindAll({
      {"canonical name across two vectors", line + "X-A" + a30 + "-Bbb-Ccc: v\r\n\r\n", eof,
       "GET / HTTP/1.1 [X-A" + a30 + "-Bbb-Ccc: v]\nquiet close"},
      {"lower case after a hyphen at the vector edge", line + "X" + a30 + "-bcc: v\r\n\r\n", eof,
       "GET / HTTP/1.1 [X" + a30 + "-Bcc: v]\nquiet close"},
      {"upper case inside a word in the second vector", line + "X-A" + a30 + "aaaaaQrs: v\r\n\r\n", eof,
       "GET / HTTP/1.1 [X-A" + a30 + "aaaaaqrs: v]\nquiet close"},
      {"space in the second vector of a name", line + "x-" + a33 + " b: v\r\n\r\n", eof,
       "MalformedRequest: error when reading request headers: invalid header key \"X-A" + a33.substr(1) +
           " b\". Buffer size=" + std::to_string(line.size() + 2 + 33 + 9) + ", contents: \"GET / HTTP/1.1\\r\\nX-A" +
           a33.substr(1) + " b: v\\r\\n\\r\\n\""},
      {"tab right after a vector of name", line + "X-" + a30 + "\tb: v\r\n\r\n", eof,
       "MalformedRequest: error when reading request headers: invalid header key \"X-A" + a30.substr(1) +
           "\\tb\". Buffer size=" + std::to_string(line.size() + 2 + 30 + 9) + ", contents: \"GET / HTTP/1.1\\r\\nX-A" +
           a30.substr(1) + "\\tb: v\\r\\n\\r\\n\""},
      {"long values", line + "A: " + a33 + a33 + "\r\nB: " + a30 + "\r\n\r\n", eof,
       "GET / HTTP/1.1 [A: " + a33 + a33 + "] [B: " + a30 + "]\nquiet close"},
      {"long line without a colon, colon far after it", line + "X" + a33 + a33 + "\r\n\r\n" + a33 + ":", eof,
       "MalformedRequest: error when reading request headers: invalid header name. Buffer size=" +
           std::to_string(line.size() + 67 + 4 + 34) + ", contents: \"GET / HTTP/1.1\\r\\nX" + a33 + a33 +
           "\\r\\n\\r\\n" + a33 + ":\""},
  });
}

// Field lines of fewer than 32 bytes in all are searched line by line, more
// in one search: the same head either side of that bound.
TEST(RequestReader, ReadsTheFewFieldsOfASmallHeadAsThoseOfALargerOne) {
  const std::string line = "GET / HTTP/1.1\r\n";
  // 7 + 24 + 2 = 33 bytes, one past the 32-byte bound even with no other field.
  const std::string pad = "X-Pad: " + std::string(24, 'p') + "\r\n";  // past the bound on its own
  const std::string padded = " [X-Pad: " + std::string(24, 'p') + "]";
  // A field set under the bound. It is tried alone, before the padding line and after it, so the
  // line-by-line search and the single search must read it alike.
  struct Small {
    const char* name;
    std::string fields;    // under 32 bytes with the empty line
    std::string trace;     // the request's trace up to its fields
    std::string shown;     // the fields shown, before the padding's
    std::string after;     // what follows the request
  };
  // Sizes count the closing empty line: "X-A: " with 22 'v's is 5 + 22 + 2 + 2 = 31 bytes, and
  // with 23 it is 32. "Hoss" and "Hosts" check that only the exact name, in any case, is taken as
  // Host.
  const Small small[] = {
      {"Host alone", "Host: h\r\n", " host=h", "", "\nquiet close"},
      {"Host in another case", "hOST: h\r\n", " host=h", "", "\nquiet close"},
      {"a name like Host", "Hoss: a\r\nHost: b\r\n", " host=b", " [Hoss: a]", "\nquiet close"},
      {"Host too long", "Hosts: a\r\n", "", " [Hosts: a]", "\nquiet close"},
      {"a name in another case", "x-a: 1\r\n", "", " [X-A: 1]", "\nquiet close"},
      {"a value up to the bound", "X-A: " + std::string(22, 'v') + "\r\n", "",
       " [X-A: " + std::string(22, 'v') + "]", "\nquiet close"},
      {"the bound itself", "X-A: " + std::string(23, 'v') + "\r\n", "", " [X-A: " + std::string(23, 'v') + "]",
       "\nquiet close"},
      {"a line feed alone", "User-Agent: u\n", " agent=u", "", "\nquiet close"},
  };
  std::vector<ReadCase> cases;
  for (const Small& c : small) {
    // In all three orders, c.trace comes before every bracketed field, because what the reader
    // draws from the head is shown ahead of the kept fields. Only c.shown and the padding follow
    // the order in which they were sent.
    cases.push_back({c.name, line + c.fields + "\r\n", eof, "GET / HTTP/1.1" + c.trace + c.shown + c.after});
    cases.push_back({c.name, line + c.fields + pad + "\r\n", eof,
                     "GET / HTTP/1.1" + c.trace + c.shown + padded + c.after});
    cases.push_back({c.name, line + pad + c.fields + "\r\n", eof,
                     "GET / HTTP/1.1" + c.trace + padded + c.shown + c.after});
  }
  // 16 + 8 + 2 = 26 bytes: the request line, "A b: 1" with its CR LF, and the empty line. The bad
  // name must be found inside a head that is under the bound.
  cases.push_back({"a name with a space alone", line + "A b: 1\r\n\r\n", eof,
                   R"(MalformedRequest: error when reading request headers: invalid header key "A b". Buffer size=26, contents: "GET / HTTP/1.1\r\nA b: 1\r\n\r\n")"});
  // The colon after the empty line is what lets the reader decide that the line "Ab" has none. 16
  // + 4 + 2 + 1 = 23 bytes are quoted, the colon included.
  cases.push_back({"a line without a colon alone, a colon after it", line + "Ab\r\n\r\n:", eof,
                   R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=23, contents: "GET / HTTP/1.1\r\nAb\r\n\r\n:")"});
  grindAll(cases);
}

TEST(RequestReader, DecidesTheCloseMark) {
  // After Connection: close, the trace ends at that request, so the pipelined GET /b is never
  // read. A later Connection field replaces the earlier one's decision, and "Close" in another
  // case is kept as a plain field and does not close. For HTTP/1.0, keep-alive is matched in any
  // case among comma-separated tokens, but only in the first stored Connection field. A later
  // close still closes, and its field is not kept.
  grindAll({
      {"Connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n", eof,
       "GET / HTTP/1.1 close"},
      {"last Connection field decides", "GET / HTTP/1.1\r\nConnection: close\r\nConnection: Close\r\n\r\n", eof,
       "GET / HTTP/1.1 [Connection: Close]\nquiet close"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", eof, "GET / HTTP/1.0 close"},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", eof,
       "GET / HTTP/1.0 [Connection: Keep-Alive]\nquiet close"},
      {"keep-alive among other tokens", "GET / HTTP/1.0\r\nConnection: Upgrade , KEEP-ALIVE\r\n\r\n", eof,
       "GET / HTTP/1.0 [Connection: Upgrade , KEEP-ALIVE]\nquiet close"},
      {"first stored Connection field decides keep-alive",
       "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n", eof,
       "GET / HTTP/1.0 close [Connection: foo] [Connection: keep-alive]"},
      {"keep-alive then close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", eof,
       "GET / HTTP/1.0 close [Connection: keep-alive]"},
  });
}

TEST(RequestReader, ReadsSpecialFields) {
  // Any Transfer-Encoding other than identity counts as chunked and is kept as "chunked". It makes
  // the Content-Length ignored, even an unparsable one sent after it, and marks the request close.
  // Each later Content-Length replaces the earlier length while both fields stay. Trailer names
  // are canonicalized and a trailing comma is ignored. With two Trailer fields, only the last one
  // decides the list and appears canonicalized.
  grindAll({
      {"Transfer-Encoding makes a later Content-Length ignored, and the connection closes after it",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: abc\r\n\r\n0\r\n\r\n", eof,
       "POST / HTTP/1.1 close chunked [Transfer-Encoding: chunked]"},
      {"identity is ignored", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", eof,
       "POST / HTTP/1.1 length=3 [Content-Length: 3] body=\"abc\"\nquiet close"},
      {"any other coding is chunked and overrides a length, and the connection closes after it",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", eof,
       "POST / HTTP/1.1 close chunked [Content-Length: 3] [Transfer-Encoding: chunked] body=\"abc\""},
      {"Content-Length with trailing spaces", "POST / HTTP/1.1\r\nContent-Length: 3   \r\n\r\nabc", eof,
       "POST / HTTP/1.1 length=3 [Content-Length: 3] body=\"abc\"\nquiet close"},
      {"later Content-Length replaces earlier", "POST / HTTP/1.1\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab", eof,
       "POST / HTTP/1.1 length=2 [Content-Length: 9] [Content-Length: 2] body=\"ab\"\nquiet close"},
      {"Trailer names in canonical case", "GET / HTTP/1.1\r\nTrailer: x-a, X-B ,\r\n\r\n", eof,
       "GET / HTTP/1.1 [Trailer: X-A, X-B ,] trailers=X-A,X-B\nquiet close"},
      {"later Trailer replaces earlier", "GET / HTTP/1.1\r\nTrailer: a\r\nTrailer: b\r\n\r\n", eof,
       "GET / HTTP/1.1 [Trailer: a] [Trailer: B] trailers=B\nquiet close"},
  });
}

TEST(RequestReader, FailsHeadsWithTheHeadErrorText) {
  // The first three cases fail on the request line, which is found as soon as that line ends and
  // before the final empty line arrives, so they are marked textShowsArrival. Among field errors,
  // the last bad name wins over earlier ones and over a bad Content-Length, while the first
  // Content-Length error is the one reported. The quoted contents show names canonicalized and a
  // folded value joined in place at the same size: "1\r\n 2" reads as "1 2  " within 42 bytes.
  // 25000000000000000000 is beyond 64 bits.
  grindAll({
      {"method alone", "GET\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot find http request method in "GET\r\n\r\n". Buffer size=7, contents: "GET\r\n\r\n")",
       true},
      {"line starting with a space", " GET / HTTP/1.1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot find http request method in " GET / HTTP/1.1\r\n\r\n". Buffer size=19, contents: " GET / HTTP/1.1\r\n\r\n")",
       true},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: requestURI cannot be empty in "GET  HTTP/1.1\r\n\r\n". Buffer size=17, contents: "GET  HTTP/1.1\r\n\r\n")",
       true},
      {"bad name", "GET / HTTP/1.1\r\nbad name: x\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header key "Bad name". Buffer size=31, contents: "GET / HTTP/1.1\r\nBad name: x\r\n\r\n")"},
      {"last bad name wins", "GET / HTTP/1.1\r\na b: 1\r\nc\td: 2\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header key "C\td". Buffer size=34, contents: "GET / HTTP/1.1\r\nA b: 1\r\nC\td: 2\r\n\r\n")"},
      {"folded line with a colon starts a bad field", "GET / HTTP/1.1\r\nX-A: one\r\n b: c\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header key " b". Buffer size=35, contents: "GET / HTTP/1.1\r\nX-A: one\r\n b: c\r\n\r\n")"},
      {"bad name outranks a bad Content-Length", "GET / HTTP/1.1\r\nContent-Length: x\r\nbad name: 1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header key "Bad name". Buffer size=50, contents: "GET / HTTP/1.1\r\nContent-Length: x\r\nBad name: 1\r\n\r\n")"},
      {"negative Content-Length", "POST / HTTP/1.1\r\ncontent-length: -1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. Buffer size=39, contents: "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")"},
      {"names shown in canonical case after a value error", "POST / HTTP/1.1\r\nx-a: 1\r\ncontent-LENGTH: x\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. Buffer size=46, contents: "POST / HTTP/1.1\r\nX-A: 1\r\nContent-Length: x\r\n\r\n")"},
      {"first Content-Length error counts", "POST / HTTP/1.1\r\nContent-Length: 1x\r\nContent-Length: -1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: non-numeric chars found. Buffer size=59, contents: "POST / HTTP/1.1\r\nContent-Length: 1x\r\nContent-Length: -1\r\n\r\n")"},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:   \r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: empty integer. Buffer size=39, contents: "POST / HTTP/1.1\r\nContent-Length:   \r\n\r\n")"},
      {"Content-Length that wraps to a larger value", "POST / HTTP/1.1\r\nContent-Length: 25000000000000000000\r\n\r\n",
       eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: too long int. Buffer size=57, contents: "POST / HTTP/1.1\r\nContent-Length: 25000000000000000000\r\n\r\n")"},
      {"folded Content-Length read whole", "POST / HTTP/1.1\r\nContent-Length: 1\r\n 2\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: non-numeric chars found. Buffer size=42, contents: "POST / HTTP/1.1\r\nContent-Length: 1 2  \r\n\r\n")"},
      {"earlier bad Content-Length with chunked", "POST / HTTP/1.1\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n",
       eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. Buffer size=68, contents: "POST / HTTP/1.1\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n")"},
      {"forbidden name in Trailer", "GET / HTTP/1.1\r\nTrailer: a, host\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: contain forbidden trailer. Buffer size=36, contents: "GET / HTTP/1.1\r\nTrailer: a, host\r\n\r\n")"},
      {"empty item in Trailer", "GET / HTTP/1.1\r\nTrailer: a,,b\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: contain forbidden trailer. Buffer size=33, contents: "GET / HTTP/1.1\r\nTrailer: a,,b\r\n\r\n")"},
  });
}

TEST(RequestReader, LooksAheadForAColonAfterALineWithoutOne) {
  // A line without a colon does not fail at once. The reader keeps reading for a colon anywhere
  // after it, even past the head, as the 58 quoted bytes show. If the stream ends first, the error
  // is EOF; if nothing arrives, the outcome is blocked; a read failure is reported as such. Errors
  // in earlier lines outrank this one, and later lines are not examined.
  grindAll({
      {"colon in a later line", "GET / HTTP/1.1\r\nnocolon\r\nX: y\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=33, contents: "GET / HTTP/1.1\r\nnocolon\r\nX: y\r\n\r\n")"},
      {"colon after the head", "GET / HTTP/1.1\r\nA: b\r\nnocolon\r\n\r\nGET /next HTTP/1.1\r\nHost:", eof,
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=58, contents: "GET / HTTP/1.1\r\nA: b\r\nnocolon\r\n\r\nGET /next HTTP/1.1\r\nHost:")"},
      {"no colon, then the end of the stream", "GET / HTTP/1.1\r\nA: b\r\nnocolon\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: EOF. Buffer size=33, contents: "GET / HTTP/1.1\r\nA: b\r\nnocolon\r\n\r\n")"},
      {"no colon, then nothing", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", blocked, "blocked"},
      {"no colon, then a network failure", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", reset,
       R"(NetworkFailure: error when reading request headers: read: connection reset by peer. Buffer size=27, contents: "GET / HTTP/1.1\r\nnocolon\r\n\r\n")"},
      {"bad name before the line wins", "GET / HTTP/1.1\r\nbad name: 1\r\nnocolon\r\n\r\n:", eof,
       R"(MalformedRequest: error when reading request headers: invalid header key "Bad name". Buffer size=41, contents: "GET / HTTP/1.1\r\nBad name: 1\r\nnocolon\r\n\r\n:")"},
      {"bad Content-Length before the line wins", "GET / HTTP/1.1\r\nContent-Length: z\r\nnocolon\r\n\r\n:", eof,
       R"(MalformedRequest: error when reading request headers: cannot parse Content-Length: unexpected first char found. Expecting 0-9. Buffer size=47, contents: "GET / HTTP/1.1\r\nContent-Length: z\r\nnocolon\r\n\r\n:")"},
      {"bad names after the line are not examined", "GET / HTTP/1.1\r\nnocolon\r\nbad name: 1\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=40, contents: "GET / HTTP/1.1\r\nnocolon\r\nbad name: 1\r\n\r\n")"},
      {"folded line first", "GET / HTTP/1.1\r\n folded\r\nA: b\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=33, contents: "GET / HTTP/1.1\r\n folded\r\nA: b\r\n\r\n")"},
  });
}

TEST(RequestReader, EndsOnEndOfStreamAndFailures) {
  // Blank lines alone end quietly, even when a failure follows them. Before the first byte of the
  // first request, a failure is reported bare, without the head-error text. Before a later
  // request, or when firstRequest is false, it ends as quiet close. Inside a head, end of stream
  // and failures get the head-error text with the quoted buffer.
  grindAll({
      {"nothing at all", "", eof, "quiet close"},
      {"only line breaks", "\r\n\r\n\n", eof, "quiet close"},
      {"only line breaks, then a failure", "\r\n\n", reset, "quiet close"},
      {"end inside the head", "GET / HTTP/1.1\r\nHost: x\r\n", eof,
       R"(MalformedRequest: error when reading request headers: EOF. Buffer size=25, contents: "GET / HTTP/1.1\r\nHost: x\r\n")"},
      {"names stay as sent until the head is whole", "GET / HTTP/1.1\r\nhost: x\r\nx-custom-NAME: v\r\n", eof,
       R"(MalformedRequest: error when reading request headers: EOF. Buffer size=43, contents: "GET / HTTP/1.1\r\nhost: x\r\nx-custom-NAME: v\r\n")"},
      {"end inside the request line", "GET / HT", eof,
       R"(MalformedRequest: error when reading request headers: EOF. Buffer size=8, contents: "GET / HT")"},
      {"time-out inside the head", "GET / HT", timeout,
       R"(NetworkTimeout: error when reading request headers: read: i/o timeout. Buffer size=8, contents: "GET / HT")"},
      {"reset inside the head", "GET / HT", reset,
       R"(NetworkFailure: error when reading request headers: read: connection reset by peer. Buffer size=8, contents: "GET / HT")"},
      {"reset before the first byte of the first request", "", reset, "NetworkFailure: read: connection reset by peer"},
      {"time-out before the first byte of the first request", "", timeout, "NetworkTimeout: read: i/o timeout"},
      {"failure before the first byte of a later request", "GET / HTTP/1.1\r\n\r\n", timeout,
       "GET / HTTP/1.1\nquiet close"},
      {"failure before the first byte, not the first request", "", reset, "quiet close", false, false},
  });
}

TEST(RequestReader, ReadsPipelinedRequestsAndBodies) {
  // A POST without Content-Length traces as length=0. A declared body takes exactly its length,
  // and the next request starts right after it. End or failure inside a declared body, or right
  // after its head, is reported without the head-error text.
  grindAll({
      {"two requests in a row", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: y\r\n\r\n", eof,
       "GET /a HTTP/1.1\nGET /b HTTP/1.1 host=y\nquiet close"},
      {"POST without a length", "POST / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", eof,
       "POST / HTTP/1.1 length=0\nGET /b HTTP/1.1\nquiet close"},
      {"declared length, then the next request", "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n",
       eof, "PUT / HTTP/1.1 length=5 [Content-Length: 5] body=\"hello\"\nGET /b HTTP/1.1\nquiet close"},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", eof,
       "POST / HTTP/1.1 length=0 [Content-Length: 0]\nquiet close"},
      {"body after the interim answer", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", eof,
       "POST / HTTP/1.1 length=2 [Expect: 100-continue] [Content-Length: 2] body=\"hi\"\nquiet close"},
      {"end inside a declared body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", eof,
       "MalformedRequest: unexpected EOF"},
      {"failure inside a declared body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", timeout,
       "NetworkTimeout: read: i/o timeout"},
      {"end right after a head that declares a body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", eof,
       "MalformedRequest: unexpected EOF"},
  });
}

TEST(RequestReader, ReadsChunkedBodies) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The trace every served chunked request starts with; the Transfer-Encoding field stays as
  // chunked.
  const std::string served = "POST / HTTP/1.1 chunked [Transfer-Encoding: chunked]";
  grindAll({
      {"chunks with extensions and either case of hex",
       head + "5\r\nhello\r\n6;name=value\r\n world\r\na\r\n0123456789\r\nA; x\r\nABCDEFGHIJ\r\n000\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       eof, served + " body=\"hello world0123456789ABCDEFGHIJ\"\nGET /b HTTP/1.1\nquiet close"},
      {"trailer fields", head + "1\r\nx\r\n0\r\nX-Check: 1\r\nx-more: two\r\n\r\n", eof,
       served + " [X-Check: 1] [X-More: two] body=\"x\"\nquiet close"},
      {"empty-named trailer dropped", head + "0\r\n: x\r\nA: b\r\n\r\n", eof, served + " [A: b]\nquiet close"},
      {"end right after the last chunk", head + "1\r\nx\r\n0\r\n", eof, served + " body=\"x\"\nquiet close"},
      {"end inside the trailer section", head + "1\r\nx\r\n0\r\nX-A: 1\r\nX-", eof,
       served + " body=\"x\"\nquiet close"},
      {"end after a trailer line without a colon", head + "0\r\nnocolon\r\n\r\n", eof, served + "\nquiet close"},
      {"end right before a chunk-size line", head + "5\r\nhello\r\n", eof, "quiet close"},
      {"end right after the head", head, eof, "quiet close"},
      {"no hex digit", head + "x\r\n", eof, "MalformedRequest: empty hex number"},
      {"empty chunk-size line", head + "\r\n", eof, "MalformedRequest: empty hex number"},
      {"sixteen hex digits", head + "000000000000000a\r\n", eof, "MalformedRequest: too large hex number"},
      {"end after the digits", head + "5", eof, "MalformedRequest: cannot read '\r' char at the end of chunk size: EOF"},
      {"end inside an extension", head + "5;ext", eof,
       "MalformedRequest: cannot read '\r' char at the end of chunk size: EOF"},
      {"failure after the digits", head + "5", reset,
       "MalformedRequest: cannot read '\r' char at the end of chunk size: read: connection reset by peer"},
      {"end after the carriage return", head + "5\r", eof,
       R"(MalformedRequest: cannot read '\n' char at the end of chunk size: EOF)"},
      {"time-out after the carriage return", head + "5\r", timeout,
       R"(MalformedRequest: cannot read '\n' char at the end of chunk size: read: i/o timeout)"},
      {"no line feed after the carriage return", head + "5\rX", eof,
       R"(MalformedRequest: unexpected char 'X' at the end of chunk size. Expected '\n')"},
      {"non-ASCII byte after the carriage return", head + "5\r\xe9", eof,
       "MalformedRequest: unexpected char '\xc3\xa9' at the end of chunk size. Expected '\\n'"},
      {"control byte after the carriage return", head + "5\r\x85", eof,
       R"(MalformedRequest: unexpected char '\u0085' at the end of chunk size. Expected '\n')"},
      {"data not followed by CR LF", head + "5\r\nhelloXY", eof, "MalformedRequest: cannot find crlf at the end of chunk"},
      {"data followed by CR and something else", head + "5\r\nhello\rX", eof,
       "MalformedRequest: cannot find crlf at the end of chunk"},
      {"end inside the data", head + "5\r\nhel", eof, "MalformedRequest: unexpected EOF"},
      {"end between the data and its line feed", head + "5\r\nhello\r", eof, "MalformedRequest: unexpected EOF"},
      {"failure inside the data", head + "5\r\nhel", timeout, "NetworkTimeout: read: i/o timeout"},
      {"failure before a chunk-size line", head + "5\r\nhello\r\n", reset,
       "NetworkFailure: read: connection reset by peer"},
      {"end before a chunk-size line after the interim answer",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", eof, "MalformedRequest: EOF"},
  });
}

TEST(RequestReader, RefusesBadTrailers) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The quoted contents start at the trailer section, not at the request. For example,
  // "Content-Type: text/plain\r\n\r\n" is 14 + 10 + 2 + 2 = 28 bytes. The last bad trailer wins, a
  // line without a colon outranks bad names, and a failure inside the section gets the head-error
  // text.
  grindAll({
      {"Content-Type trailer", head + "0\r\nContent-Type: text/plain\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: forbidden trailer key "Content-Type". Buffer size=28, contents: "Content-Type: text/plain\r\n\r\n")"},
      {"Proxy-Connection trailer", head + "0\r\nproxy-connection: x\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: forbidden trailer key "Proxy-Connection". Buffer size=23, contents: "Proxy-Connection: x\r\n\r\n")"},
      {"name with a space", head + "0\r\nmy key: x\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: invalid trailer key "My key". Buffer size=13, contents: "My key: x\r\n\r\n")"},
      {"last bad trailer wins", head + "0\r\nmy key: x\r\nhost: y\r\nA: b\r\n\r\n", eof,
       R"(MalformedRequest: error when reading request headers: forbidden trailer key "Host". Buffer size=28, contents: "My key: x\r\nHost: y\r\nA: b\r\n\r\n")"},
      {"line without a colon outranks bad names", head + "0\r\nhost: y\r\nnocolon\r\n\r\n:", eof,
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=21, contents: "Host: y\r\nnocolon\r\n\r\n:")"},
      {"failure inside the trailer section", head + "0\r\nX-A: 1\r\n", reset,
       R"(NetworkFailure: error when reading request headers: read: connection reset by peer. Buffer size=8, contents: "X-A: 1\r\n")"},
  });
}

TEST(RequestReader, ReadsMultipartForms) {
  const std::string form =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"field\"\r\n"
      "\r\n"
      "value one\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "line1\r\nline2\r\n"
      "--XyZ--\r\n";
  // Builds a POST whose Content-Length is the body's size. Extra header lines go between
  // Content-Type and Content-Length.
  const auto post = [](const std::string& type, const std::string& body, const std::string& extra = "") {
    return "POST /f HTTP/1.1\r\nContent-Type: " + type + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // form ends in "--XyZ--\r\n", which is 7 + 2 = 9 bytes, so cut keeps both parts but drops the
  // closing delimiter.
  const std::string cut = form.substr(0, form.size() - 9);  // without the closing delimiter line
  // The body is read as a form only when Content-Type has a semicolon, a lower-case boundary
  // parameter (quoted or not, among other parameters) and no Content-Encoding; otherwise it stays
  // raw. Cutting the post at 150 bytes ends the stream inside the form. Form errors keep the
  // multipart text, and a read failure inside the form is still classified as NetworkFailure.
  grindAll({
      {"a value and a file", post("multipart/form-data; boundary=XyZ", form), eof,
       "POST /f HTTP/1.1 type=multipart/form-data; boundary=XyZ length=" + std::to_string(form.size()) +
           " [Content-Length: " + std::to_string(form.size()) +
           "] form=field:\"value one\",upload(a.txt;text/plain):\"line1\\r\\nline2\"\nquiet close"},
      {"quoted boundary", post("multipart/form-data;  charset=x; boundary=\"XyZ\"", form), eof,
       "POST /f HTTP/1.1 type=multipart/form-data;  charset=x; boundary=\"XyZ\" length=" + std::to_string(form.size()) +
           " [Content-Length: " + std::to_string(form.size()) +
           "] form=field:\"value one\",upload(a.txt;text/plain):\"line1\\r\\nline2\"\nquiet close"},
      {"missing closing delimiter", post("multipart/form-data; boundary=XyZ", cut), eof,
       "MalformedRequest: cannot read multipart/form-data body: multipart: NextPart: EOF"},
      {"stream ends inside the form", post("multipart/form-data; boundary=XyZ", form).substr(0, 150), eof,
       "MalformedRequest: cannot read multipart/form-data body: multipart: NextPart: EOF"},
      {"stream fails inside the form", post("multipart/form-data; boundary=XyZ", form).substr(0, 150), reset,
       "NetworkFailure: cannot read multipart/form-data body: read: connection reset by peer"},
      {"without a semicolon the body stays raw", post("multipart/form-data", "--XyZ--"), eof,
       "POST /f HTTP/1.1 type=multipart/form-data length=7 [Content-Length: 7] body=\"--XyZ--\"\nquiet close"},
      {"upper-case boundary parameter is not one", post("multipart/form-data; Boundary=XyZ", "x"), eof,
       "POST /f HTTP/1.1 type=multipart/form-data; Boundary=XyZ length=1 [Content-Length: 1] body=\"x\"\nquiet close"},
      {"encoded bodies stay raw", post("multipart/form-data; boundary=XyZ", "x", "Content-Encoding: gzip\r\n"), eof,
       "POST /f HTTP/1.1 type=multipart/form-data; boundary=XyZ length=1 [Content-Encoding: gzip] [Content-Length: 1] "
       "body=\"x\"\nquiet close"},
  });
}

// A GET head of exactly `size` bytes, filled by one header field.
std::string headOfSize(std::size_t size) {
  // The fixed text here is 24 bytes and the closing CR LF CR LF 4 more, so the fill is size - 28
  // bytes: 4068 for 4096. A size below 28 wraps the unsigned subtraction.
  std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  head.append(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

std::string lineBreaks(std::size_t n) {
  std::string s;
  // Alternates CR and LF from a CR, so an even n gives whole CR LF pairs and an odd n ends on a
  // lone CR.
  for (std::size_t i = 0; i < n; ++i) s += i % 2 == 0 ? '\r' : '\n';
  return s;
}

TEST(RequestReader, HoldsAHeadOfAtMostTheBufferSize) {
  const std::string served4096 = "GET / HTTP/1.1 [X-Fill: " + std::string(4096 - 28, 'a') + "]";
  const std::string overflow = "HeaderBufferOverflow: request head does not fit the read buffer";
  // 4096 bytes is the most a head may take, and blank lines before it count toward that, while a
  // request that went before does not. A buffer full of blank lines ends quietly, even when a
  // request follows. In the last case, 27 + 4069 + 2 = 4098 bytes with no colon: the search for
  // one fills the buffer and overflows.
  grindAll({
      {"4096 bytes", headOfSize(4096), eof, served4096 + "\nquiet close"},
      {"4097 bytes", headOfSize(4097), eof, overflow},
      {"blank lines count", "\r\n" + headOfSize(4095), eof, overflow},
      {"4096 bytes after a request that went before", "GET /a HTTP/1.1\r\n\r\n" + headOfSize(4096), eof,
       "GET /a HTTP/1.1\n" + served4096 + "\nquiet close"},
      {"4096 bytes of blank lines", lineBreaks(4096), eof, "quiet close"},
      {"4096 bytes of blank lines, then a request", lineBreaks(4096) + "GET / HTTP/1.1\r\n\r\n", eof, "quiet close"},
      {"a line without a colon until the buffer is full", "GET / HTTP/1.1\r\nnocolon\r\n\r\n" + std::string(4096 - 27, 'x') + "yz",
       eof, overflow},
  });
}

TEST(RequestReader, QuotesAtMost400BufferedBytesWhole) {
  // "GET / HTTP/1.1\r\nbad name: " is 26 bytes and the closing CR LF CR LF 4 more, so size - 30
  // 'a's make a head of exactly size bytes.
  const auto badHead = [](std::size_t size) { return "GET / HTTP/1.1\r\nbad name: " + std::string(size - 30, 'a') + "\r\n\r\n"; };
  const std::string prefix = R"(MalformedRequest: error when reading request headers: invalid header key "Bad name". )";
  // Up to 400 buffered bytes are quoted whole. Above that, only the first 200 and the last 200 are
  // quoted, joined by "...": for 401 bytes, 26 + 174 'a's and then 196 'a's + 4. Bytes after the
  // head count too: 31 + 469 = 500. That case is marked textShowsArrival because those bytes may
  // not have arrived yet when the name fails.
  grindAll({
      {"400 bytes", badHead(400), eof,
       prefix + R"(Buffer size=400, contents: "GET / HTTP/1.1\r\nBad name: )" + std::string(370, 'a') + R"(\r\n\r\n")"},
      {"401 bytes", badHead(401), eof,
       prefix + R"(Buffer size=401, contents: "GET / HTTP/1.1\r\nBad name: )" + std::string(174, 'a') + R"("...")" +
           std::string(196, 'a') + R"(\r\n\r\n")"},
      {"500 bytes", badHead(500), eof,
       prefix + R"(Buffer size=500, contents: "GET / HTTP/1.1\r\nBad name: )" + std::string(174, 'a') + R"("...")" +
           std::string(196, 'a') + R"(\r\n\r\n")"},
      {"bytes after the head count", "GET / HTTP/1.1\r\nbad name: 1\r\n\r\n" + std::string(469, 'b'), eof,
       prefix + R"(Buffer size=500, contents: "GET / HTTP/1.1\r\nBad name: 1\r\n\r\n)" + std::string(169, 'b') +
           R"("...")" + std::string(200, 'b') + R"(")",
       true},
  });
}

// Puts bytes into a buffer as if they had arrived before.
void preload(web::ReadBuffer& buf, std::string_view bytes) {
  // The bytes must fit the buffer's free space; commit then makes them part of the buffered data.
  std::memcpy(buf.space().data(), bytes.data(), bytes.size());
  buf.commit(bytes.size());
}

TEST(RequestReader, WithoutWaitingReadsNothingAndConsumesNothing) {
  struct Case {
    const char* name;
    std::string buffered;
    std::string thenArrives;  // for the waiting call that follows an incomplete head
    std::string expected;     // outcome of the call without waiting, then of the waiting one
  };
  // The fourth argument of readRequestHead is false in the first call, so nothing may be read. An
  // incomplete head must also leave the buffer byte for byte as it was. A request line error is
  // reported even without waiting. A buffer that is full only overflows once the waiting call
  // finds it can read no more: 20 + 4076 = 4096.
  const Case cases[] = {
      {"empty buffer", "", "GET /x HTTP/1.1\r\n\r\n", "incomplete\ndone GET /x HTTP/1.1"},
      {"partial head", "GET /x HTTP/1.1\r\nHost: h\r\n", "\r\n", "incomplete\ndone GET /x HTTP/1.1 host=h"},
      {"whole head", "GET /x HTTP/1.1\r\n\r\nGET", "", "done GET /x HTTP/1.1"},
      {"request line error", "GET\r\n", "",
       R"(MalformedRequest: error when reading request headers: cannot find http request method in "GET\r\n". Buffer size=5, contents: "GET\r\n")"},
      {"line without a colon", "GET /x HTTP/1.1\r\nnocolon\r\n\r\n", ":",
       "incomplete\n"
       R"(MalformedRequest: error when reading request headers: invalid header name. Buffer size=29, contents: "GET /x HTTP/1.1\r\nnocolon\r\n\r\n:")"},
      {"full buffer", "GET /x HTTP/1.1\r\nX: " + std::string(4096 - 20, 'a'), "",
       "incomplete\nHeaderBufferOverflow: request head does not fit the read buffer"},
  };
  for (const Case& c : cases) {
    request_testing::ReaderSetUp r;
    auto& [block, buf, req, settings, reader] = r;
    preload(buf, c.buffered);
    // A copy taken before the call, since the reader may rewrite buffered bytes in place, such as
    // names put into canonical case.
    const std::string before(buf.view());
    ScriptedSource src({ScriptStep::data(c.thenArrives)}, eof);
    const auto show = [&](const web::ReadOutcome& o) {
      return o.status == web::ReadStatus::done ? "done " + request_testing::describe(req) : request_testing::describe(o);
    };
    web::ReadOutcome o = reader.readRequestHead(src, buf, req, true, false);
    std::string got = show(o);
    EXPECT_EQ(src.reads(), 0u) << c.name;
    if (o.status == web::ReadStatus::incomplete) {
      EXPECT_EQ(buf.view(), before) << c.name << ": nothing consumed or changed";
      // Only after an incomplete outcome does the waiting call go on with the same buffer and
      // request, reading what thenArrives holds.
      got += "\n" + show(reader.readRequestHead(src, buf, req, true, true));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(RequestReader, KeepsTheViewsOfAHeadWhoseBytesMoveToTheFront) {
  // The first read fills the whole buffer: a request, then a head that
  // waits for a colon. Reading on needs the room the first request took,
  // so the second head's bytes move to the front while it is under way.
  const std::string first = "GET /first HTTP/1.1\r\n\r\n";
  std::string second = "PUT /second HTTP/1.1\r\nA: b\r\nnocolon\r\n\r\n";
  // The padding makes first and second exactly 4096 bytes together, so the first read fills the
  // buffer.
  second.append(4096 - first.size() - second.size(), 'x');
  ScriptedSource src({ScriptStep::data(first + second), ScriptStep::data(":")}, eof);
  request_testing::ReaderSetUp r;
  auto& [block, buf, req, settings, reader] = r;
  ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);
  ASSERT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::done);
  req.clear();
  reader.reset();
  // The second head waits for a colon in a full buffer. Reading on needs the 23 bytes the first
  // request took, so the head's bytes move to the front partway through.
  web::ReadOutcome o = reader.readRequestHead(src, buf, req, false, true);
  EXPECT_EQ(o.status, web::ReadStatus::failed);
  // 4096 - 23 + 1 = 4074: the second request's bytes plus the colon that arrived later.
  EXPECT_TRUE(o.error.error.text().starts_with("error when reading request headers: invalid header name. Buffer size=4074"));
  // The buffer now starts at the block's start, so the move did take place.
  EXPECT_EQ(buf.data(), block.data());
  // The fields read before the move still show the right text, so the request's views were carried
  // along with the bytes.
  EXPECT_EQ(request_testing::describe(req), "PUT /second HTTP/1.1 [A: b]");
}

TEST(RequestReader, MovesTheRequestsViewsAsideWhenATrailerSectionNeedsTheRoom) {
  const std::string longValue(2500, 'h');
  const std::string trailerValue(1500, 't');
  // 0x800 is 2048 and 0x10 is 16, which makes the 2064 body bytes in the trace. The head, with its
  // 2500-byte value, and the 1500-byte trailer do not fit in 4096 bytes together, so the trailer
  // section gets the room only once the head's views move to the request's storage.
  const std::string input = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Long: " + longValue + "\r\n\r\n" +
                            "800\r\n" + std::string(2048, 'd') + "\r\n" + "10\r\n" + std::string(16, 'e') +
                            "\r\n0\r\nx-trailer: " + trailerValue + "\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
  grind({"views moved to the request's storage", input, eof,
         "POST /up HTTP/1.1 chunked [Transfer-Encoding: chunked] [X-Long: " + longValue + "] [X-Trailer: " +
             trailerValue + "] body=2064 bytes\nGET /next HTTP/1.1\nquiet close"});
}

TEST(RequestReader, RefusesATrailerSectionLargerThanTheBuffer) {
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The trailer section counts from after "0\r\n". "X: " plus 4089 'v's and two CR LF is 3 + 4089
  // + 4 = 4096 bytes, which fits; with 4090 'v's it is 4097, which does not.
  grindAll({
      {"4096 bytes of trailers fit", head + "1\r\nx\r\n0\r\nX: " + std::string(4096 - 7, 'v') + "\r\n\r\n", eof,
       "POST / HTTP/1.1 chunked [Transfer-Encoding: chunked] [X: " + std::string(4089, 'v') +
           "] body=\"x\"\nquiet close"},
      {"4097 bytes do not", head + "0\r\nX: " + std::string(4096 - 6, 'v') + "\r\n\r\n", eof,
       "HeaderBufferOverflow: trailer section does not fit the read buffer"},
  });
}

// Runs a large case whole and in a few piece sizes (grinding every index
// of megabytes would take too long).
void runLarge(const char* name, const std::string& input, const std::string& expected) {
  // Pieces of the whole input, 64 KiB, 4 KiB and 1000 bytes. Each gives a fresh source, and all
  // must yield the same trace.
  for (const std::size_t piece : {input.size(), std::size_t{65536}, std::size_t{4096}, std::size_t{1000}}) {
    ScriptedSource src(arrive(input, Arrival::pieces, piece), eof);
    EXPECT_EQ(traceRequests(src), expected) << name << " in pieces of " << piece;
    EXPECT_EQ(src.emptyReads(), 0u) << name;
  }
}

TEST(RequestReader, ReadsBodiesUpToTheLimit) {
  // 4194304 bytes is 4 MiB, the body limit these traces assume.
  const std::size_t limit = 4194304;
  const std::string declared = "POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(limit, 'b');
  runLarge("declared length at the limit", declared + "GET / HTTP/1.1\r\n\r\n",
           "POST / HTTP/1.1 length=4194304 [Content-Length: 4194304] body=4194304 bytes\nGET / HTTP/1.1\nquiet close");

  std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x100000 is 1048576, a quarter of the limit, so four chunks reach it exactly.
  for (int i = 0; i < 4; ++i) chunked += "100000\r\n" + std::string(limit / 4, 'c') + "\r\n";
  runLarge("chunks at the limit", chunked + "0\r\n\r\n",
           "POST / HTTP/1.1 chunked [Transfer-Encoding: chunked] body=4194304 bytes\nquiet close");
  // A fifth chunk of one byte makes 4194305, one past the limit, so the request fails.
  runLarge("one byte more in chunks", chunked + "1\r\nx\r\n0\r\n\r\n",
           "BodyTooLarge: body size exceeds the given limit");
  // 0x400001 is 4194305; the size line alone is refused, before any chunk data is sent.
  runLarge("one chunk above the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n",
           "BodyTooLarge: body size exceeds the given limit");
}

TEST(RequestReader, RefusesADeclaredLengthAboveTheLimitBeforeReadingTheBody) {
  ScriptedSource src({ScriptStep::data("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n"), ScriptStep::wouldBlock(),
                      ScriptStep::data("body bytes")},
                     eof);
  // 4194305 is one past the limit, and the request is refused from the head alone. played() is
  // then false, because the steps after the head, the would-block and the body bytes, were never
  // used.
  EXPECT_EQ(traceRequests(src), "BodyTooLarge: body size exceeds the given limit");
  EXPECT_FALSE(src.played()) << "the body was read";

  // 2^63 - 1, the largest signed 64-bit length, is also refused as too large rather than as a
  // parse error.
  ScriptedSource max({ScriptStep::data("POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n")}, eof);
  EXPECT_EQ(traceRequests(max), "BodyTooLarge: body size exceeds the given limit");
}

TEST(RequestReader, GrowsTheBodyAsItsBytesArrive) {
  // A client that declares the largest body and sends little must not cost
  // the whole limit in memory.
  ScriptedSource src({ScriptStep::data("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n0123456789")},
                     ScriptStep::wouldBlock());
  request_testing::ReaderSetUp r;
  auto& [block, buf, req, settings, reader] = r;
  ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);
  // Measured after the head, so only what reading the body touches counts.
  const long before = residentKiB();
  EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::wouldBlock);
  // Ten bytes arrived of a declared 4194304, so resident memory grows by less than 1024 KiB.
  EXPECT_LT(residentKiB() - before, 1024) << "memory is touched only as bytes arrive";
  // No read was offered more than 64 KiB of room, even though the declared length is larger.
  EXPECT_LE(src.largestRoom(), 64u * 1024);
}

TEST(RequestReader, ReadsTheBodyAgainAfterEachWouldBlock) {
  // Each call after "nothing now" resumes; bytes already read are not asked
  // for again and the outcome comes once.
  ScriptedSource src({ScriptStep::data("POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nab"), ScriptStep::wouldBlock(),
                      ScriptStep::data("cd"), ScriptStep::wouldBlock(), ScriptStep::data("ef")},
                     eof);
  request_testing::ReaderSetUp r;
  auto& [block, buf, req, settings, reader] = r;
  ASSERT_EQ(reader.readRequestHead(src, buf, req, true, true).status, web::ReadStatus::done);
  // Each would-block ends the call with what was read kept; the next call resumes.
  EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::wouldBlock);
  EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::wouldBlock);
  EXPECT_EQ(reader.readRequestBody(src, buf, req, false).status, web::ReadStatus::done);
  // All three pieces are joined in order, none of them read twice.
  EXPECT_EQ(req.body, "abcdef");
  // The body's bytes are consumed from the buffer, so nothing is left for the next request.
  EXPECT_TRUE(buf.empty());
}

}  // namespace
