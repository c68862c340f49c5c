// libFuzzer entry: the head scanner's searches on every path this processor
// has, over the same bytes from every start offset, against the byte loop;
// the field-line search too, taking each offset as a line's start.
// The bytes sit in a buffer of exactly their size, so that a path reading
// past the end is caught by AddressSanitizer. Any difference traps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "web/request/HeadScanner.hpp"

namespace {

using web::scan::ScanPath;

constexpr ScanPath paths[] = {ScanPath::sse2, ScanPath::avx2};

[[noreturn]] void differ(const char* what, ScanPath path, std::size_t from, std::size_t got, std::size_t expected) {
  std::fprintf(stderr, "%s differs on %s from offset %zu: %zu, the byte loop %zu\n", what,
               web::scan::scanPathName(path), from, got, expected);
  std::abort();
}

// The field lines from `from`, at most as many as the parser asks for at
// once, so that a search that fills up is compared too.
struct Lines {
  web::scan::FieldLinesScan found;
  web::scan::FieldLineSpan spans[8];
};

Lines findLines(const char* begin, std::size_t from, std::size_t size) {
  Lines l{};
  l.found = web::scan::scanFieldLines(begin, from, size, l.spans, 8);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::make_unique<char[]>(size == 0 ? 1 : size);
  std::memcpy(bytes.get(), data, size);
  const char* begin = bytes.get();
  const char* end = begin + size;
  // A byte of the input is searched for too, so that every byte value is.
  const char chosen = size > 0 ? begin[0] : '\0';
  const ScanPath atStart = web::scan::currentScanPath();

  for (std::size_t from = 0; from <= size && from < 80; ++from) {
    web::scan::useScanPath(ScanPath::plain);
    const char* lineFeed = web::scan::findByte(begin + from, end, '\n');
    const char* colon = web::scan::findByte(begin + from, end, ':');
    const char* other = web::scan::findByte(begin + from, end, chosen);
    const web::scan::NameStop name = web::scan::scanName(begin + from, end);
    const Lines lines = findLines(begin, from, size);
    for (const ScanPath path : paths) {
      if (!web::scan::useScanPath(path)) continue;
      const auto check = [&](const char* what, const char* got, const char* expected) {
        if (got != expected) differ(what, path, from, got - begin, expected - begin);
      };
      check("line feed search", web::scan::findByte(begin + from, end, '\n'), lineFeed);
      check("colon search", web::scan::findByte(begin + from, end, ':'), colon);
      check("search for the first byte", web::scan::findByte(begin + from, end, chosen), other);
      const web::scan::NameStop n = web::scan::scanName(begin + from, end);
      check("name end", n.at, name.at);
      if (n.canonical != name.canonical) differ("canonical case", path, from, n.canonical, name.canonical);
      const Lines l = findLines(begin, from, size);
      if (l.found.count != lines.found.count) differ("field line count", path, from, l.found.count, lines.found.count);
      if (l.found.next != lines.found.next) differ("field lines' stop", path, from, l.found.next, lines.found.next);
      if (l.found.stop != lines.found.stop) {
        differ("why the field lines stop", path, from, static_cast<std::size_t>(l.found.stop),
               static_cast<std::size_t>(lines.found.stop));
      }
      for (std::size_t i = 0; i < l.found.count; ++i) {
        const auto& a = l.spans[i];
        const auto& b = lines.spans[i];
        if (a.colon != b.colon) differ("a field line's colon", path, from, a.colon, b.colon);
        if (a.lineFeed != b.lineFeed) differ("a field line's end", path, from, a.lineFeed, b.lineFeed);
        if (a.canonical != b.canonical) differ("a field name's case", path, from, a.canonical, b.canonical);
      }
    }
  }
  web::scan::useScanPath(atStart);
  return 0;
}
