/*
 * Tests multipartFormBoundary and readMultipartForm. The cases cover boundary extraction from
 * content types, parsing of value and file parts including every truncated or malformed body, the
 * limit on the number of parts, and a long run of near-delimiter lines. readForm turns the parsed
 * parts, or the error, into one line, so each case compares a single string.
 */
#include "web/request/MultipartForm.hpp"

#include <gtest/gtest.h>

#include "web/request/Quote.hpp"

namespace {

using namespace std::string_literals;

// A boundary is found only after a lower-case "multipart/form-data" and a ';', in a lower-case
// "boundary" parameter. Quotes are removed, an empty unquoted value is passed over in favour of a
// later one, and otherwise the first one wins. Any other shape gives "", including a comma instead
// of ';' and a quoted empty boundary.
TEST(MultipartForm, FindsTheBoundaryOfAFormContentType) {
  const struct {
    const char* contentType;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"multipart/form-data;boundary=XyZ", "XyZ"},
      {"multipart/form-data; charset=utf-8;   boundary=\"a b\"", "a b"},
      {"multipart/form-data; boundary=first; boundary=second", "first"},
      {"multipart/form-data; boundary=; boundary=x", "x"},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data , boundary=x", ""},
      {"Multipart/Form-Data; boundary=x", ""},
      {"multipart/form-data; Boundary=x", ""},
      {"multipart/mixed; boundary=x", ""},
      {"text/plain", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::multipartFormBoundary(c.contentType), c.boundary) << c.contentType;
}

// "name=value" per part, files as "name(file;type)=value", or the error.
std::string readForm(std::string_view body, std::string_view boundary = "b") {
  std::vector<web::FormPart> parts;
  // A web::Error that converts to true ends the read; its text becomes the whole result, so no
  // parts read before it are shown.
  if (web::Error e = web::readMultipartForm(body, boundary, parts)) return "error: " + std::string(e.text());
  std::string s;
  for (const web::FormPart& p : parts) {
    // Parts are separated by one space, with none before the first.
    s.append(s.empty() ? "" : " ").append(p.name);
    if (p.isFile) s.append("(").append(p.fileName).append(";").append(p.contentType).append(")");
    s += "=";
    // Quoting escapes the data, so binary parts such as "\x00\xff" compare as readable text.
    web::appendQuoted(s, p.data);
  }
  return s;
}

// Covers LF-only line breaks, a preamble and epilogue that are ignored, and blanks after a
// delimiter. The CRLF before a delimiter belongs to the delimiter, not the value. Lines that only
// begin like the delimiter stay in the value, and parts without a name or not marked form-data are
// dropped. Every truncated body gives the EOF error. The s suffix keeps the embedded zero byte in
// the body.
TEST(MultipartForm, ReadsParts) {
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"one value", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b--\r\n", R"(a="value")"},
      {"value and file",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--b\r\ncontent-disposition: form-data; name=f; filename=\"x.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
       "\x00\xff\r\n--b--"s,
       R"(a="1" f(x.bin;application/octet-stream)="\x00\xff")"},
      {"line feeds alone", "--b\nContent-Disposition: form-data; name=\"a\"\n\nv\n--b--\n", R"(a="v")"},
      {"preamble and epilogue", "ignored\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--\r\nafter", R"(a="v")"},
      {"padding after the delimiter", "--b  \r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b-- \r\n", R"(a="v")"},
      {"empty value", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--b--\r\n", R"(a="")"},
      {"delimiter right after the headers", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n--b--\r\n", R"(a="")"},
      {"line breaks inside a value", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n\r\ny\r\n--b--", R"(a="x\r\n\r\ny")"},
      {"look-alike delimiters inside a value",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n--bx\r\n --b\r\n--b-x\r\n--b--\r\n", R"(a="--bx\r\n --b\r\n--b-x")"},
      {"semicolon inside a quoted name", "--b\r\nContent-Disposition: form-data; name=\"a;b\"\r\n\r\nv\r\n--b--", R"(a;b="v")"},
      {"part without a name is skipped",
       "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--",
       R"(a="v")"},
      {"part that is not form data is skipped", "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--", ""},
      {"no parts", "--b--\r\n", ""},
      {"missing closing delimiter", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b\r\n",
       "error: multipart: NextPart: EOF"},
      {"ends inside a value", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nval", "error: multipart: NextPart: EOF"},
      {"ends inside the part headers", "--b\r\nContent-Disposition: form-da", "error: multipart: NextPart: EOF"},
      {"ends after a delimiter without its line feed", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b",
       "error: multipart: NextPart: EOF"},
      {"no delimiter at all", "just text\r\n", "error: multipart: NextPart: EOF"},
      {"empty body", "", "error: multipart: NextPart: EOF"},
      {"header line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--",
       "error: multipart: NextPart: malformed MIME header line"},
  };
  for (const auto& c : cases) EXPECT_EQ(readForm(c.body), c.expected) << c.name;
}

TEST(MultipartForm, LimitsTheNumberOfParts) {
  std::string body;
  const std::string part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  for (std::size_t i = 0; i < web::maxFormParts; ++i) body += part;
  // Each part renders as a="v", 5 characters, plus one separating space, so maxFormParts parts
  // give maxFormParts * 6 - 1 characters. One part more gives the error instead.
  EXPECT_EQ(readForm(body + "--b--").size(), web::maxFormParts * 6 - 1);
  EXPECT_EQ(readForm(body + part + "--b--"), "error: multipart: NextPart: too many parts");
}

// The boundary is 2000 'q's. Each near-miss is CRLF, "--", 1999 'q's and an 'x', 2004 bytes,
// repeated past 4 MiB, so about 2090 lines each match 2001 bytes of the delimiter before
// differing. The test sets no time bound; a search that re-scans the boundary shows only as
// running time.
TEST(MultipartForm, FindsDelimitersInLinearTime) {
  // Lines that begin like the delimiter and then differ: each costs its
  // own length once, however long the boundary.
  const std::string boundary(2000, 'q');
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=a\r\n\r\n";
  const std::string almost = "\r\n--" + boundary.substr(0, 1999) + "x";
  while (body.size() < 4 * 1024 * 1024) body += almost;
  body += "\r\n--" + boundary + "--";
  const std::string got = readForm(body, boundary);
  // Only the start is checked: the single part named a was found and closed by the real delimiter.
  EXPECT_EQ(got.substr(0, 3), "a=\"");
}

}  // namespace
