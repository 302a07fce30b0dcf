// Decoding of outside text: strict UTF-8 checks, a lossy UTF-8 clean-up for
// text that must become JSON, the two single-byte Western code pages that
// spreadsheet exports on Windows use, and the encodings of the Encoding
// standard (https://encoding.spec.whatwg.org/) that pages are written in.
#pragma once

#include <cstddef>
#include <cstdint>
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

// ---- the Encoding standard's encodings --------------------------------------------------------

// The encodings of the Encoding standard decoded here: UTF-8, UTF-16 and
// every single-byte one, and "replacement" (named by labels such as
// "iso-2022-kr": its decoder gives one U+FFFD for the whole text, so that
// nothing of such a text is read as markup). The East Asian multi-byte
// encodings are not among them.
enum class TextEncoding : std::uint8_t {
  utf8, utf16be, utf16le,
  ibm866, iso_8859_2, iso_8859_3, iso_8859_4, iso_8859_5, iso_8859_6, iso_8859_7, iso_8859_8, iso_8859_8_i,
  iso_8859_10, iso_8859_13, iso_8859_14, iso_8859_15, iso_8859_16, koi8_r, koi8_u, macintosh, windows_874,
  windows_1250, windows_1251, windows_1252, windows_1253, windows_1254, windows_1255, windows_1256, windows_1257,
  windows_1258, x_mac_cyrillic, x_user_defined,
  replacement,
};

// The encoding's name in the standard ("UTF-8", "windows-1252", "ISO-8859-2").
std::string_view encoding_name(TextEncoding encoding);

// The encoding a label names, by the standard's "get an encoding": ASCII
// white space around it left out, letters in any case, every label of the
// standard ("latin1", "iso-8859-1", "us-ascii" and "cp1252" all name
// windows-1252, "utf8" UTF-8, "utf-16" UTF-16LE). nullopt for a label the
// standard has not, for one of an encoding not decoded here, and for a
// single-byte one whose table the system's iconv cannot give.
std::optional<TextEncoding> encoding_of_label(std::string_view label);

// The standard's name of the encoding a label names ("Shift_JIS" for
// "sjis") when it is one of the standard's not decoded here: an East Asian
// multi-byte one, or a single-byte one whose table the system's iconv
// cannot give. nullopt for a label encoding_of_label reads and for one the
// standard has not. A text said to be in such an encoding cannot be read.
std::optional<std::string_view> undecoded_encoding_of_label(std::string_view label);

// The bytes decoded to UTF-8 as the standard's decoder of the encoding
// decodes them, a byte-order mark being no concern of it (a caller that
// heeds one takes it off): every ill-formed sequence is one U+FFFD (in
// UTF-8 each maximal part of one, in UTF-16 an unpaired surrogate or a last
// lone byte), a byte a single-byte encoding has no character for too.
// nullopt once the text would be longer than `max_bytes`.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding,
                                       std::size_t max_bytes = SIZE_MAX);

}  // namespace util
