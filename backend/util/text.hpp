// Unicode text rules shared by every reader of outside text: trimming and
// collapsing white space in the Unicode sense, cutting to a number of
// characters, lower case and case folding. Invalid UTF-8 never stops a rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// The code point at `i`, `i` moved past it; an invalid byte counts as one
// character of its own value so that bad input never stops a reader.
char32_t next_code_point(std::string_view text, std::size_t& i);
// White space in the usual Unicode sense (space separators, line and
// paragraph separators, the C0 separators): what the rules below trim.
bool is_unicode_space(char32_t c);

// Unicode white space removed from both ends.
std::string trim_text(std::string_view text);
// Trimmed, every run of Unicode white space turned into one blank.
std::string collapse_whitespace(std::string_view text);
// The words between blanks (' '), empty ones dropped: collapsed text split.
std::vector<std::string> split_blanks(std::string_view text);
// At most `max_chars` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);
// Unicode full case folding ("Straße" -> "strasse"); invalid UTF-8 is folded
// in ASCII only.
std::string casefold_text(std::string_view text);
// ASCII lower case (the vocabularies compared here are ASCII).
std::string ascii_lower(std::string_view text);
// Simple lower case per code point (no folding: "Straße" stays); invalid
// UTF-8 is lowered in ASCII only.
std::string unicode_lower(std::string_view text);

}  // namespace util
