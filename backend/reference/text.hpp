// Text rules shared by the reference stores: cleaning of outside texts,
// lookup keys of names, and the time stamps of their records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reference {

// Non-breaking spaces as spaces, every run of white space (line breaks
// included) as one space, trimmed, then cut to `max_chars` characters.
std::string clean_text(std::string_view text, std::size_t max_chars = std::string::npos);

// Case-folded, decomposed (NFKD), combining marks dropped, then only a-z
// and 0-9 kept: "IK-Ässä ry" -> "ikassary", "Søgne Straße" -> "sgnestrasse".
std::string lookup_key(std::string_view text);

// Decomposed (NFKD), everything outside ASCII dropped, lower-cased, runs of
// other characters than a-z and 0-9 as one space, trimmed:
// "Meikäläinen-Virtanen" -> "meikalainen virtanen".
std::string ascii_name_key(std::string_view text);

// Current UTC time, whole seconds, with the offset "+00:00".
std::string utc_timestamp_offset();

}  // namespace reference
