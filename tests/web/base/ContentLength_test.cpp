/*
 * Checks parseContentLengthField, which turns a Content-Length value into a non-negative 64-bit
 * length or a failure text, with the value left at 0 whenever the failure is non-empty.
 */
#include "web/base/ContentLength.hpp"

#include <gtest/gtest.h>

namespace {

// Leading zeros are accepted and no sign or space is trimmed. 9223372036854775807, the largest
// int64, parses and one more fails; an overflowing run of digits with a trailing letter reports
// too long int rather than non-numeric chars.
TEST(ContentLength, ParsesDigitsAndNamesWhatIsWrong) {
  const struct {
    const char* value;
    std::int64_t length;
    const char* failure;
  } cases[] = {
      {"0", 0, ""},
      {"00042", 42, ""},
      {"4194304", 4194304, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"", 0, "empty integer"},
      {"-1", 0, "unexpected first char found. Expecting 0-9"},
      {"+1", 0, "unexpected first char found. Expecting 0-9"},
      {" 1", 0, "unexpected first char found. Expecting 0-9"},
      {"1 2", 0, "non-numeric chars found"},
      {"12a", 0, "non-numeric chars found"},
      {"1\t", 0, "non-numeric chars found"},
      {"1 ", 0, "non-numeric chars found"},
      {"9223372036854775808", 0, "too long int"},
      {"99999999999999999999", 0, "too long int"},
      // Multiplying first would wrap this to 6553255926290448384, a larger
      // value than the one before it.
      {"25000000000000000000", 0, "too long int"},
      {"18446744073709551616", 0, "too long int"},
      {"184467440737095516161", 0, "too long int"},
      {"99999999999999999999x", 0, "too long int"},
  };
  for (const auto& c : cases) {
    const web::ContentLength got = web::parseContentLengthField(c.value);
    EXPECT_EQ(got.failure, c.failure) << c.value;
    EXPECT_EQ(got.value, c.length) << c.value;
  }
}

}  // namespace
