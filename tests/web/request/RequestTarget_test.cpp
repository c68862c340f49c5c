/*
 * Resolves each row's request target and Host value with resolveRequestTarget and prints the
 * result as one line through show, so a row states scheme, host, path, query and fragment at once.
 * Each row also checks that resolveRequestPath returns the same path as the full resolution. That
 * keeps the two entry points in step on every row, including those where resolution stops.
 */
#include "web/request/RequestTarget.hpp"

#include <gtest/gtest.h>

namespace {

struct TargetCase {
  const char* name;
  std::string target;
  std::string host;
  // "scheme host path ?query #fragment", or "-" when resolution stopped.
  std::string expected;
};

// Turns a result into the form of the expected column. An unresolved result prints "-" only when
// its path is empty, so a stopped resolution that still left a path prints "- with a path" and
// fails its row.
std::string show(const web::RequestTarget& t) {
  if (!t.resolved) return t.path.empty() ? "-" : "- with a path";
  std::string s;
  // Fields are joined by single spaces, so an empty scheme or host shows as a leading or doubled
  // space, as in the "double slash without a Host" and "no Host at all" rows.
  s.append(t.scheme).append(" ").append(t.host).append(" ").append(t.path);
  // An empty query or fragment is left out, so this form cannot tell "/a?" from "/a".
  if (!t.query.empty()) s.append(" ?").append(t.query);
  if (!t.fragment.empty()) s.append(" #").append(t.fragment);
  return s;
}

TEST(RequestTarget, ResolvesTargetsAndHosts) {
  // In these rows a "?" after "#" belongs to the fragment, an absolute-form host beats the Host
  // value, and user information before "@" is dropped from the host. A "//" target is read as an
  // authority only when the Host value is empty, and percent escapes are never decoded in the
  // path.
  const TargetCase cases[] = {
      {"origin form", "/api", "x", "http x /api"},
      {"empty target", "", "x", "http x /"},
      {"query and fragment", "/a?b=1&c#frag", "x", "http x /a ?b=1&c #frag"},
      {"fragment before a question mark", "/a#f?x", "x", "http x /a #f?x"},
      {"second hash stays in the fragment", "/a?q#f#g", "x", "http x /a ?q #f#g"},
      {"no percent-decoding", "/a%2Fb", "x", "http x /a%2Fb"},
      {"asterisk", "*", "x", "http x *"},
      {"absolute form wins over Host", "http://example.com/api", "other", "http example.com /api"},
      {"absolute form with user and port", "https://user:pw@Example.COM:8443/api?x=1", "", "https Example.COM:8443 /api ?x=1"},
      {"absolute form without a path", "http://example.com", "x", "http example.com /"},
      {"query that holds ://", "/x?u=http://y/z", "h", "http h /x ?u=http://y/z"},
      {"double slash without a Host", "//foo/bar", "", " foo /bar"},
      {"double slash with a Host", "//foo/bar", "h", "http h //foo/bar"},
      {"no Host at all", "/api", "", "http  /api"},
      {"user information set aside", "/api", "us er@host", "http host /api"},
      {"port", "/api", "x:8080", "http x:8080 /api"},
      {"address and port", "/api", "127.0.0.1:3000", "http 127.0.0.1:3000 /api"},
      {"colons before the port", "/api", "a:b:80", "http a:b:80 /api"},
      {"colons and no port", "/api", "a:b:c", "-"},
      {"port alone", "/api", ":80", "http :80 /api"},
      {"digits alone", "/api", "8080", "http 8080 /api"},
      {"long port", "/api", "h:1234567890", "http h:1234567890 /api"},
      {"port after a letter", "/api", "host:12a34", "-"},
      {"closing bracket without an opening one", "/api", "a]b", "http a]b /api"},
      {"colon in an origin-form path", "/a:b", "x", "http x /a:b"},
      {"empty port", "/api", "x:", "http x: /api"},
      {"IPv6 literal with port", "/api", "[::1]:80", "http [::1]:80 /api"},
      {"IPv6 zone", "/api", "[fe80::1%25en0]:80", "http [fe80::1%25en0]:80 /api"},
      {"escaped byte in a zone", "/api", "[fe80::1%25%41]", "http [fe80::1%25%41] /api"},
      {"escaped non-ASCII byte", "/api", "%e2%82%ac.com", "http %e2%82%ac.com /api"},
      {"escaped percent", "/api", "a%25b", "http a%25b /api"},
      {"raw non-ASCII bytes", "/api", "ex\xc3\xa9.com", "http ex\xc3\xa9.com /api"},
      {"sub-delimiters", "/api", "a!$&'()*+,;=_~\"<>.b", "http a!$&'()*+,;=_~\"<>.b /api"},
      {"control byte in the target", "/a\x01z", "x", "-"},
      {"tab in the target", "/a\tb", "x", "-"},
      {"delete in the target", "/a\x7f", "x", "-"},
      {"space in the host", "/api", "bad host", "-"},
      {"space in an absolute-form host", "http://bad host/api", "x", "-"},
      {"port with a letter", "/api", "x:8o", "-"},
      {"IPv6 without its bracket", "/api", "[::1", "-"},
      {"text after the bracket", "/api", "[::1]x", "-"},
      {"escaped ASCII byte", "/api", "%41.com", "-"},
      {"bad escape", "/api", "a%zz", "-"},
      {"short escape", "/api", "a%4", "-"},
      {"brace", "/api", "a{b}", "-"},
      {"vertical bar", "/api", "a|b", "-"},
  };
  for (const TargetCase& c : cases) {
    const web::RequestTarget t = web::resolveRequestTarget(c.target, c.host);
    EXPECT_EQ(show(t), c.expected) << c.name;
    // For rows that stop, the path of the full result is empty, so resolveRequestPath must also
    // return an empty path.
    EXPECT_EQ(web::resolveRequestPath(c.target, c.host), t.path) << c.name;
  }
}

}  // namespace
