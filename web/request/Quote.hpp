#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends the quoted form of `bytes`: between double quotes, printable
// characters (Unicode letters, marks, numbers, punctuation, symbols and the
// ASCII space) as they are, `"` and `\` escaped with a backslash, the C
// escapes \a \b \f \n \r \t \v, \xNN for other control bytes, 0x7F and bytes
// that are not part of valid UTF-8, and \uNNNN / \UNNNNNNNN for other
// non-printable characters.
void appendQuoted(std::string& out, std::string_view bytes);

// Appends the quoted form of one byte: between apostrophes, with `'` escaped
// instead of `"`; a byte of 0x80 or more stands for the character with that
// code point.
void appendQuotedByte(std::string& out, unsigned char byte);

}  // namespace web
