// Decoding of outside text: strict UTF-8 checks, a lossy UTF-8 clean-up for
// text that must become JSON, and the two single-byte Western code pages that
// spreadsheet exports on Windows use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence at the start of `s`; 0 when
// ill-formed (or `s` is empty).
std::size_t utf8_sequence_length(std::string_view s);

// The UTF-8 bytes of a code point (at most U+10FFFF) into `out`, which has
// room for four; how many.
std::size_t encode_utf8(char32_t cp, char* out);
// The same appended to `text`.
void append_utf8(std::string& text, char32_t cp);

// Number of characters (code points) of UTF-8 text; the length rules of
// names, reasons and passwords count these.
std::size_t utf8_length(std::string_view text);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The bytes without a leading UTF-8 byte-order mark.
std::string_view strip_utf8_bom(std::string_view bytes);

// The character of a windows-1252 byte 0x80..0x9F; 0 where the code page
// has none (0x81, 0x8D, 0x8F, 0x90, 0x9D).
char32_t windows_1252_code_point(unsigned char byte);

// Windows-1252 to UTF-8; nullopt when a byte has no character in that code
// page (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::string> decode_windows_1252(std::string_view bytes);

// ISO-8859-1 to UTF-8 (every byte is a character).
std::string decode_latin1(std::string_view bytes);

// Uploaded text: UTF-8 (byte-order mark dropped), else Windows-1252, else
// ISO-8859-1, which always succeeds.
std::string decode_text_upload(std::string_view bytes);

}  // namespace util
