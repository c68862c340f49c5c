/*
 * Checks nextListItem, which takes the item up to a separator off the front of a list view, and
 * the helpers that trim only spaces.
 */
#include "web/base/ListItems.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// nextListItem must shorten list on each call, or this loop would not end.
std::vector<std::string> items(std::string_view list, char separator) {
  std::vector<std::string> out;
  while (!list.empty()) out.emplace_back(web::nextListItem(list, separator));
  return out;
}

// Items keep their spaces; a trailing separator adds no item, while a leading or doubled one gives
// an empty item.
TEST(ListItems, SplitsAtEachSeparatorWithoutAnEmptyLastItem) {
  using List = std::vector<std::string>;
  EXPECT_EQ(items("", ','), List{});
  EXPECT_EQ(items("a", ','), List{"a"});
  EXPECT_EQ(items("a, b ,c", ','), (List{"a", " b ", "c"}));
  EXPECT_EQ(items("a,", ','), List{"a"});
  EXPECT_EQ(items(",a", ','), (List{"", "a"}));
  EXPECT_EQ(items("a,,b", ','), (List{"a", "", "b"}));
  EXPECT_EQ(items("x; boundary=1", ';'), (List{"x", " boundary=1"}));
}

// Only ' ' is trimmed; tabs stay.
TEST(ListItems, TrimsSpacesButNotTabs) {
  EXPECT_EQ(web::trimSpaces("  a b  "), "a b");
  EXPECT_EQ(web::trimSpaces("   "), "");
  EXPECT_EQ(web::trimSpaces("\ta\t"), "\ta\t");
  EXPECT_EQ(web::trimLeadingSpaces("  a  "), "a  ");
}

}  // namespace
