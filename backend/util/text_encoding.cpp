/*
 * Checks and builds UTF-8 and decodes bytes of other encodings into it. The helpers at the top
 * also decode uploads, by trying UTF-8, then windows-1252, then Latin-1. The rest follows the
 * Encoding standard: encoding_of_label looks a label up, and decode_text sends the bytes to the
 * UTF-8, UTF-16 or single-byte decoder. Single-byte encodings use tables that high_bytes fills at
 * first use and leaves unchanged afterwards, so threads can read them together. The decoders
 * behind decode_text take a byte limit for their output and give nullopt when it would be passed,
 * not a shortened text.
 */
#include "util/text_encoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace util {

// Counts the bytes that are not continuation bytes, which in valid UTF-8 is one per code point:
// the three bytes of the euro sign count once. In invalid text a stray continuation byte is not
// counted.
std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

// Windows-1252 characters of the bytes 0x80..0x9F; 0 where the code page has none.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// Writes one to four bytes and returns how many; out must have room for them, and no zero byte is
// added. The value is not checked, so callers must keep surrogates and values above 0x10FFFF away.
// U+20AC takes the third branch and gives E2 82 AC.
std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& text, char32_t cp) {
  char bytes[4];
  // The arguments are evaluated before append runs, so encode_utf8 has filled the buffer when
  // append reads it.
  text.append(bytes, encode_utf8(cp, bytes));
}

char32_t windows_1252_code_point(unsigned char byte) {
  // 0 stands both for an empty place and for a byte outside 0x80..0x9F, so a caller has to test
  // the range itself to tell them apart: 0x80 gives 0x20AC, while 0x81 and 0x41 both give 0.
  return byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : 0;
}

// Length of the well-formed character at the start, or 0 when there is none: empty input, a
// cut-off sequence, a stray continuation byte, an overlong form, a surrogate or a value above
// U+10FFFF. A caller that gets 0 must step on by itself, or its loop would not end.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they fall
  // through to the final 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Pages are mostly ASCII: eight bytes at a time while no high bit is set.
    std::uint64_t eight;
    while (bytes.size() >= 8) {
      // memcpy avoids an unaligned read; the mask has the high bit of all eight bytes, so byte
      // order plays no part.
      std::memcpy(&eight, bytes.data(), 8);
      if ((eight & 0x8080808080808080ull) != 0) break;
      bytes.remove_prefix(8);
    }
    // The fast loop may have used up the text. Without this test utf8_sequence_length would give 0
    // for the empty rest, and eight ASCII bytes would be called invalid.
    if (bytes.empty()) break;
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Replaces bad bytes one by one, unlike decode_utf8, which replaces a whole broken part at once:
// E2 82 before an x gives two U+FFFD here and one there. The output may grow to three times the
// input.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string_view strip_utf8_bom(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

// Gives nullopt as soon as a byte has no character in the code page, such as 0x81, so that a
// caller can try another encoding. Outside 0x80..0x9F a byte is its own code point.
std::optional<std::string> decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b <= 0x9F) {
      const char32_t cp = windows_1252_code_point(b);
      if (cp == 0) return std::nullopt;
      append_utf8(out, cp);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

std::string decode_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // A byte's value is its code point, so no input is refused: 0xE9 becomes C3 A9. The cast keeps
  // bytes from 0x80 up from turning into huge values where char is signed.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string decode_text_upload(std::string_view bytes) {
  const std::string_view body = strip_utf8_bom(bytes);
  // UTF-8 goes first because it is the strictest test; windows-1252 refuses only a few bytes and
  // Latin-1 none, so in another order UTF-8 text would come out as wrong characters.
  if (is_valid_utf8(body)) return std::string(body);
  if (auto text = decode_windows_1252(bytes)) return *text;
  return decode_latin1(bytes);
}

// ---- the Encoding standard's encodings --------------------------------------------------------

namespace {

using Encoding = TextEncoding;

// Indexed by the value of the enum in encoding_name, so the names must stand in the enum's order.
// The assertion below catches a missing name but not two swapped ones.
constexpr std::string_view kNames[] = {
    "UTF-8",       "UTF-16BE",     "UTF-16LE",     "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",
    "ISO-8859-5",  "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",
    "ISO-8859-14", "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",       "KOI8-U",       "macintosh",    "windows-874",
    "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
    "windows-1257", "windows-1258", "x-mac-cyrillic", "x-user-defined", "replacement"};
static_assert(std::size(kNames) == static_cast<std::size_t>(Encoding::replacement) + 1);

struct Label {
  // Must be lower case: same_label folds only the label it is given, not this one.
  std::string_view label;
  Encoding encoding;
};

// The standard's labels of the encodings decoded here, in lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::utf8}, {"unicode11utf8", Encoding::utf8}, {"unicode20utf8", Encoding::utf8},
    {"utf-8", Encoding::utf8}, {"utf8", Encoding::utf8}, {"x-unicode20utf8", Encoding::utf8},
    {"866", Encoding::ibm866}, {"cp866", Encoding::ibm866}, {"csibm866", Encoding::ibm866},
    {"ibm866", Encoding::ibm866},
    {"csisolatin2", Encoding::iso_8859_2}, {"iso-8859-2", Encoding::iso_8859_2}, {"iso-ir-101", Encoding::iso_8859_2},
    {"iso8859-2", Encoding::iso_8859_2}, {"iso88592", Encoding::iso_8859_2}, {"iso_8859-2", Encoding::iso_8859_2},
    {"iso_8859-2:1987", Encoding::iso_8859_2}, {"l2", Encoding::iso_8859_2}, {"latin2", Encoding::iso_8859_2},
    {"csisolatin3", Encoding::iso_8859_3}, {"iso-8859-3", Encoding::iso_8859_3}, {"iso-ir-109", Encoding::iso_8859_3},
    {"iso8859-3", Encoding::iso_8859_3}, {"iso88593", Encoding::iso_8859_3}, {"iso_8859-3", Encoding::iso_8859_3},
    {"iso_8859-3:1988", Encoding::iso_8859_3}, {"l3", Encoding::iso_8859_3}, {"latin3", Encoding::iso_8859_3},
    {"csisolatin4", Encoding::iso_8859_4}, {"iso-8859-4", Encoding::iso_8859_4}, {"iso-ir-110", Encoding::iso_8859_4},
    {"iso8859-4", Encoding::iso_8859_4}, {"iso88594", Encoding::iso_8859_4}, {"iso_8859-4", Encoding::iso_8859_4},
    {"iso_8859-4:1988", Encoding::iso_8859_4}, {"l4", Encoding::iso_8859_4}, {"latin4", Encoding::iso_8859_4},
    {"csisolatincyrillic", Encoding::iso_8859_5}, {"cyrillic", Encoding::iso_8859_5},
    {"iso-8859-5", Encoding::iso_8859_5}, {"iso-ir-144", Encoding::iso_8859_5}, {"iso8859-5", Encoding::iso_8859_5},
    {"iso88595", Encoding::iso_8859_5}, {"iso_8859-5", Encoding::iso_8859_5}, {"iso_8859-5:1988", Encoding::iso_8859_5},
    {"arabic", Encoding::iso_8859_6}, {"asmo-708", Encoding::iso_8859_6}, {"csiso88596e", Encoding::iso_8859_6},
    {"csiso88596i", Encoding::iso_8859_6}, {"csisolatinarabic", Encoding::iso_8859_6},
    {"ecma-114", Encoding::iso_8859_6}, {"iso-8859-6", Encoding::iso_8859_6}, {"iso-8859-6-e", Encoding::iso_8859_6},
    {"iso-8859-6-i", Encoding::iso_8859_6}, {"iso-ir-127", Encoding::iso_8859_6}, {"iso8859-6", Encoding::iso_8859_6},
    {"iso88596", Encoding::iso_8859_6}, {"iso_8859-6", Encoding::iso_8859_6}, {"iso_8859-6:1987", Encoding::iso_8859_6},
    {"csisolatingreek", Encoding::iso_8859_7}, {"ecma-118", Encoding::iso_8859_7}, {"elot_928", Encoding::iso_8859_7},
    {"greek", Encoding::iso_8859_7}, {"greek8", Encoding::iso_8859_7}, {"iso-8859-7", Encoding::iso_8859_7},
    {"iso-ir-126", Encoding::iso_8859_7}, {"iso8859-7", Encoding::iso_8859_7}, {"iso88597", Encoding::iso_8859_7},
    {"iso_8859-7", Encoding::iso_8859_7}, {"iso_8859-7:1987", Encoding::iso_8859_7},
    {"sun_eu_greek", Encoding::iso_8859_7},
    {"csiso88598e", Encoding::iso_8859_8}, {"csisolatinhebrew", Encoding::iso_8859_8}, {"hebrew", Encoding::iso_8859_8},
    {"iso-8859-8", Encoding::iso_8859_8}, {"iso-8859-8-e", Encoding::iso_8859_8}, {"iso-ir-138", Encoding::iso_8859_8},
    {"iso8859-8", Encoding::iso_8859_8}, {"iso88598", Encoding::iso_8859_8}, {"iso_8859-8", Encoding::iso_8859_8},
    {"iso_8859-8:1988", Encoding::iso_8859_8}, {"visual", Encoding::iso_8859_8},
    {"csiso88598i", Encoding::iso_8859_8_i}, {"iso-8859-8-i", Encoding::iso_8859_8_i},
    {"logical", Encoding::iso_8859_8_i},
    {"csisolatin6", Encoding::iso_8859_10}, {"iso-8859-10", Encoding::iso_8859_10},
    {"iso-ir-157", Encoding::iso_8859_10}, {"iso8859-10", Encoding::iso_8859_10}, {"iso885910", Encoding::iso_8859_10},
    {"l6", Encoding::iso_8859_10}, {"latin6", Encoding::iso_8859_10},
    {"iso-8859-13", Encoding::iso_8859_13}, {"iso8859-13", Encoding::iso_8859_13}, {"iso885913", Encoding::iso_8859_13},
    {"iso-8859-14", Encoding::iso_8859_14}, {"iso8859-14", Encoding::iso_8859_14}, {"iso885914", Encoding::iso_8859_14},
    {"csisolatin9", Encoding::iso_8859_15}, {"iso-8859-15", Encoding::iso_8859_15},
    {"iso8859-15", Encoding::iso_8859_15}, {"iso885915", Encoding::iso_8859_15}, {"iso_8859-15", Encoding::iso_8859_15},
    {"l9", Encoding::iso_8859_15},
    {"iso-8859-16", Encoding::iso_8859_16},
    {"cskoi8r", Encoding::koi8_r}, {"koi", Encoding::koi8_r}, {"koi8", Encoding::koi8_r}, {"koi8-r", Encoding::koi8_r},
    {"koi8_r", Encoding::koi8_r},
    {"koi8-ru", Encoding::koi8_u}, {"koi8-u", Encoding::koi8_u},
    {"csmacintosh", Encoding::macintosh}, {"mac", Encoding::macintosh}, {"macintosh", Encoding::macintosh},
    {"x-mac-roman", Encoding::macintosh},
    {"dos-874", Encoding::windows_874}, {"iso-8859-11", Encoding::windows_874}, {"iso8859-11", Encoding::windows_874},
    {"iso885911", Encoding::windows_874}, {"tis-620", Encoding::windows_874}, {"windows-874", Encoding::windows_874},
    {"cp1250", Encoding::windows_1250}, {"windows-1250", Encoding::windows_1250}, {"x-cp1250", Encoding::windows_1250},
    {"cp1251", Encoding::windows_1251}, {"windows-1251", Encoding::windows_1251}, {"x-cp1251", Encoding::windows_1251},
    {"ansi_x3.4-1968", Encoding::windows_1252}, {"ascii", Encoding::windows_1252}, {"cp1252", Encoding::windows_1252},
    {"cp819", Encoding::windows_1252}, {"csisolatin1", Encoding::windows_1252}, {"ibm819", Encoding::windows_1252},
    {"iso-8859-1", Encoding::windows_1252}, {"iso-ir-100", Encoding::windows_1252},
    {"iso8859-1", Encoding::windows_1252}, {"iso88591", Encoding::windows_1252}, {"iso_8859-1", Encoding::windows_1252},
    {"iso_8859-1:1987", Encoding::windows_1252}, {"l1", Encoding::windows_1252}, {"latin1", Encoding::windows_1252},
    {"us-ascii", Encoding::windows_1252}, {"windows-1252", Encoding::windows_1252},
    {"x-cp1252", Encoding::windows_1252},
    {"cp1253", Encoding::windows_1253}, {"windows-1253", Encoding::windows_1253}, {"x-cp1253", Encoding::windows_1253},
    {"cp1254", Encoding::windows_1254}, {"csisolatin5", Encoding::windows_1254}, {"iso-8859-9", Encoding::windows_1254},
    {"iso-ir-148", Encoding::windows_1254}, {"iso8859-9", Encoding::windows_1254}, {"iso88599", Encoding::windows_1254},
    {"iso_8859-9", Encoding::windows_1254}, {"iso_8859-9:1989", Encoding::windows_1254}, {"l5", Encoding::windows_1254},
    {"latin5", Encoding::windows_1254}, {"windows-1254", Encoding::windows_1254}, {"x-cp1254", Encoding::windows_1254},
    {"cp1255", Encoding::windows_1255}, {"windows-1255", Encoding::windows_1255}, {"x-cp1255", Encoding::windows_1255},
    {"cp1256", Encoding::windows_1256}, {"windows-1256", Encoding::windows_1256}, {"x-cp1256", Encoding::windows_1256},
    {"cp1257", Encoding::windows_1257}, {"windows-1257", Encoding::windows_1257}, {"x-cp1257", Encoding::windows_1257},
    {"cp1258", Encoding::windows_1258}, {"windows-1258", Encoding::windows_1258}, {"x-cp1258", Encoding::windows_1258},
    {"x-mac-cyrillic", Encoding::x_mac_cyrillic}, {"x-mac-ukrainian", Encoding::x_mac_cyrillic},
    {"x-user-defined", Encoding::x_user_defined},
    {"csiso2022kr", Encoding::replacement}, {"hz-gb-2312", Encoding::replacement},
    {"iso-2022-cn", Encoding::replacement}, {"iso-2022-cn-ext", Encoding::replacement},
    {"iso-2022-kr", Encoding::replacement}, {"replacement", Encoding::replacement},
    {"unicodefffe", Encoding::utf16be}, {"utf-16be", Encoding::utf16be},
    {"csunicode", Encoding::utf16le}, {"iso-10646-ucs-2", Encoding::utf16le}, {"ucs-2", Encoding::utf16le},
    {"unicode", Encoding::utf16le}, {"unicodefeff", Encoding::utf16le}, {"utf-16", Encoding::utf16le},
    {"utf-16le", Encoding::utf16le},
};

// The standard's labels of the East Asian multi-byte encodings, which are
// not decoded here, with the encodings' names.
constexpr std::pair<std::string_view, std::string_view> kUndecodedLabels[] = {
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
};

// A label as the standard reads it: ASCII white space around it left out.
std::string_view trimmed_label(std::string_view label) {
  constexpr std::string_view kWhiteSpace = "\t\n\f\r ";
  const std::size_t first = label.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return label.substr(first, label.find_last_not_of(kWhiteSpace) - first + 1);
}

// Compares without regard to ASCII case. Only the first argument is folded, so the order of the
// arguments matters, and bytes other than A to Z must match exactly.
bool same_label(std::string_view label, std::string_view lower_label) {
  if (label.size() != lower_label.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower_label[i]) return false;
  }
  return true;
}

// Returns a pointer into the constant table, valid as long as the program runs, or null for an
// unknown label. A label of nothing but white space is trimmed to empty and matches no entry.
const Label* find_label(std::string_view label) {
  label = trimmed_label(label);
  for (const Label& known : kLabels) {
    if (same_label(label, known.label)) return &known;
  }
  return nullptr;
}

constexpr char32_t kReplacement = 0xFFFD;

// True for the encodings that high_bytes can be asked for. It lists the exceptions, so a new
// multi-byte encoding has to be added here or it would be treated as a single-byte one.
bool single_byte(Encoding encoding) {
  return encoding != Encoding::utf8 && encoding != Encoding::utf16be && encoding != Encoding::utf16le &&
         encoding != Encoding::replacement;
}

// The characters of the bytes 0x80..0xFF of a single-byte encoding, each as
// its UTF-8 (one to three bytes; the standard's single-byte indexes hold
// only characters below U+10000).
struct HighBytes {
  // Indexed by byte - 0x80; only the first length[i] bytes of an entry count.
  std::array<std::array<char, 3>, 128> utf8{};
  std::array<std::uint8_t, 128> length{};
  bool ready = false;
};

// glibc's iconv name of each single-byte encoding (x-user-defined has none).
const char* iconv_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::ibm866: return "IBM866";
    case Encoding::iso_8859_2: return "ISO-8859-2";
    case Encoding::iso_8859_3: return "ISO-8859-3";
    case Encoding::iso_8859_4: return "ISO-8859-4";
    case Encoding::iso_8859_5: return "ISO-8859-5";
    case Encoding::iso_8859_6: return "ISO-8859-6";
    case Encoding::iso_8859_7: return "ISO-8859-7";
    case Encoding::iso_8859_8:
    case Encoding::iso_8859_8_i: return "ISO-8859-8";  // one table, read in visual and logical order
    case Encoding::iso_8859_10: return "ISO-8859-10";
    case Encoding::iso_8859_13: return "ISO-8859-13";
    case Encoding::iso_8859_14: return "ISO-8859-14";
    case Encoding::iso_8859_15: return "ISO-8859-15";
    case Encoding::iso_8859_16: return "ISO-8859-16";
    case Encoding::koi8_r: return "KOI8-R";
    case Encoding::koi8_u: return "KOI8-U";
    case Encoding::macintosh: return "MACINTOSH";
    case Encoding::windows_874: return "WINDOWS-874";
    case Encoding::windows_1250: return "CP1250";
    case Encoding::windows_1251: return "CP1251";
    case Encoding::windows_1252: return "CP1252";
    case Encoding::windows_1253: return "CP1253";
    case Encoding::windows_1254: return "CP1254";
    case Encoding::windows_1255: return "CP1255";
    case Encoding::windows_1256: return "CP1256";
    case Encoding::windows_1257: return "CP1257";
    case Encoding::windows_1258: return "CP1258";
    case Encoding::x_mac_cyrillic: return "MAC-CYRILLIC";
    // high_bytes does not get here: it builds x-user-defined without iconv, and its callers keep
    // the UTF encodings and replacement away.
    default: return nullptr;
  }
}

// Where glibc's tables are not the standard's indexes. The standard's KOI8-U
// is KOI8-RU (two Cyrillic letters where glibc has box drawings), it follows
// later Mac OS tables (the increment sign, the Apple logo's code point, the
// Cyrillic euro), and its windows-1255 has the point qamats qatan.
struct IndexFix {
  Encoding encoding;
  unsigned char byte;
  char32_t code_point;
};
// Applied over iconv's answers, so an entry replaces a character that differs and fills a place
// iconv leaves empty.
constexpr IndexFix kIndexFixes[] = {
    {Encoding::koi8_u, 0xAE, 0x045E},         {Encoding::koi8_u, 0xBE, 0x040E},
    {Encoding::macintosh, 0xC6, 0x2206},      {Encoding::macintosh, 0xF0, 0xF8FF},
    {Encoding::x_mac_cyrillic, 0xFF, 0x20AC}, {Encoding::windows_1255, 0xCA, 0x05BA},
};

// The character of one byte by iconv; 0 when it has none. The state is
// flushed after the byte: glibc's windows-1255 and -1258 hold a letter back
// to join it with a combining mark, which the standard never does.
char32_t iconv_code_point(iconv_t converter, unsigned char byte) {
  // Puts the converter back in its initial state, so that a byte that failed before leaves nothing
  // behind for this one.
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char in = static_cast<char>(byte);
  char* in_at = &in;
  std::size_t in_left = 1;
  // Room for four UTF-32 characters, so a byte that yields two is caught by the length test below
  // and not by a full buffer.
  unsigned char out[16];
  char* out_at = reinterpret_cast<char*>(out);
  std::size_t out_left = sizeof out;
  if (iconv(converter, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1)) return 0;
  if (iconv(converter, nullptr, nullptr, &out_at, &out_left) == static_cast<std::size_t>(-1)) return 0;
  if (sizeof out - out_left != 4) return 0;
  // Put together by hand from UTF-32LE, so the machine's byte order does not matter: AC 20 00 00
  // gives 0x20AC.
  return static_cast<char32_t>(out[0]) | static_cast<char32_t>(out[1]) << 8 | static_cast<char32_t>(out[2]) << 16 |
         static_cast<char32_t>(out[3]) << 24;
}

// The table of a single-byte encoding, made at its first use: windows-1252
// and x-user-defined from their rules, the others from iconv's tables made
// the standard's indexes. In those a byte 0x80..0x9F the code page leaves
// empty is the C1 control of its value, and any other empty byte an error.
// Not ready when iconv has no table of the encoding.
const HighBytes& high_bytes(Encoding encoding) {
  // Relies on replacement being the last value of the enum. The slots of the encodings that are
  // not single-byte stay unused.
  constexpr std::size_t kCount = static_cast<std::size_t>(Encoding::replacement) + 1;
  static std::array<HighBytes, kCount> tables;
  static std::array<std::once_flag, kCount> made;
  const auto index = static_cast<std::size_t>(encoding);
  // One flag per encoding: threads asking for the same table wait until it is made, and other
  // tables are not held up. The early return below uses up the flag as well, so an encoding iconv
  // does not have is not tried again.
  std::call_once(made[index], [&] {
    // Index b stands for byte 0x80 + b, and 0 for a byte without a character until the last loop
    // settles it.
    std::array<char32_t, 128> code_points{};
    if (encoding == Encoding::x_user_defined) {
      // Byte 0x80 becomes U+F780 and 0xFF becomes U+F7FF, in the private use area.
      for (unsigned b = 0; b < 128; ++b) code_points[b] = 0xF780 + b;
    } else if (encoding == Encoding::windows_1252) {
      for (unsigned b = 0; b < 128; ++b) code_points[b] = b < 0x20 ? windows_1252_code_point(0x80 + b) : 0x80 + b;
    } else {
      const iconv_t converter = iconv_open("UTF-32LE", iconv_name(encoding));
      if (converter == reinterpret_cast<iconv_t>(-1)) return;
      for (unsigned b = 0; b < 128; ++b) {
        code_points[b] = iconv_code_point(converter, static_cast<unsigned char>(0x80 + b));
      }
      iconv_close(converter);
      // Must follow the iconv loop, which would overwrite the corrections.
      for (const IndexFix& fix : kIndexFixes) {
        if (fix.encoding == encoding) code_points[fix.byte - 0x80] = fix.code_point;
      }
    }
    HighBytes& table = tables[index];
    for (unsigned b = 0; b < 128; ++b) {
      char32_t cp = code_points[b];
      // For windows-1252 the empty byte 0x81 becomes U+0081 here, while decode_windows_1252
      // refuses it.
      if (cp == 0) cp = b < 0x20 ? 0x80 + b : kReplacement;
      char bytes[4];
      // The code points here stay below 0x10000, so the length is at most 3 and fits the entry of
      // three bytes.
      const std::size_t length = encode_utf8(cp, bytes);
      std::memcpy(table.utf8[b].data(), bytes, length);
      table.length[b] = static_cast<std::uint8_t>(length);
    }
    table.ready = true;
  });
  return tables[index];
}

// Two passes: the first works out the exact size, so the limit is checked before memory is taken,
// and the second writes into a string of that size. The table must be ready.
std::optional<std::string> decode_single_byte(std::string_view bytes, const HighBytes& table, std::size_t max_bytes) {
  std::size_t size = bytes.size();
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The byte itself is already counted, so only the extra is added: 61 80 in windows-1252 comes
    // to 2 + (3 - 1) = 4 bytes.
    if (b >= 0x80) size += table.length[b - 0x80] - 1;
  }
  if (size > max_bytes) return std::nullopt;
  std::string out(size, '\0');
  char* at = out.data();
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      *at++ = c;
    } else {
      std::memcpy(at, table.utf8[b - 0x80].data(), table.length[b - 0x80]);
      at += table.length[b - 0x80];
    }
  }
  return out;
}

// The length of the maximal part of an ill-formed UTF-8 sequence at the
// start of `s` (at least one byte): the standard's decoder gives one U+FFFD
// for it and reads on at the byte that broke it.
std::size_t ill_formed_part(std::string_view s) {
  // s must not be empty and must start with something utf8_sequence_length refused; the ranges
  // here have to match the ones there.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t needed = 0;
  // Limits for the second byte only; some lead bytes narrow them to shut out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    needed = 2;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    needed = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    // A byte that cannot start a character: a continuation byte, 0xC0, 0xC1 or 0xF5 and above.
    return 1;
  }
  std::size_t length = 1;
  // F0 9F 98 before an A gives 3, one error for the cut-off character. ED A0 80 gives 1, since A0
  // is above the limit 0x9F, and the two bytes left are errors of their own.
  while (length <= needed && length < s.size()) {
    const auto b = static_cast<unsigned char>(s[length]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    ++length;
  }
  return length;
}

std::optional<std::string> decode_utf8(std::string_view bytes, std::size_t max_bytes) {
  std::string out;
  // An eighth more leaves room for replacements, and the cap keeps a small limit from reserving
  // for a large input.
  out.reserve(std::min(bytes.size() + bytes.size() / 8, max_bytes));
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    if (length != 0) {
      out.append(bytes.data(), length);
      bytes.remove_prefix(length);
    } else {
      append_utf8(out, kReplacement);
      bytes.remove_prefix(ill_formed_part(bytes));
    }
    // Tested after each step, so the buffer passes the limit by at most four bytes before the text
    // is given up.
    if (out.size() > max_bytes) return std::nullopt;
  }
  return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, std::size_t max_bytes) {
  std::string out;
  // A unit gives at most three bytes and a pair of units four; the last 3 is for an error at the
  // end.
  out.reserve(std::min(bytes.size() / 2 * 3 + 3, max_bytes));
  // A lead surrogate waiting for its other half; 0 means none, as no surrogate has that value.
  char32_t lead = 0;
  std::size_t at = 0;
  // Stops before a single byte left over, which the test after the loop finds by at <
  // bytes.size().
  for (; at + 1 < bytes.size(); at += 2) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const char32_t unit = big_endian ? (first << 8 | second) : (second << 8 | first);
    if (lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        lead = 0;
        if (out.size() > max_bytes) return std::nullopt;
        continue;
      }
      // The lead was unpaired; the unit is read on its own.
      append_utf8(out, kReplacement);
      lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else {
      // A trail surrogate gets here only without a lead before it, so it is an error.
      append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? kReplacement : unit);
    }
    if (out.size() > max_bytes) return std::nullopt;
  }
  // A lead surrogate or a lone byte at the end: one error for both.
  if (lead != 0 || at < bytes.size()) append_utf8(out, kReplacement);
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace

std::string_view encoding_name(TextEncoding encoding) { return kNames[static_cast<std::size_t>(encoding)]; }

std::optional<TextEncoding> encoding_of_label(std::string_view label) {
  const Label* known = find_label(label);
  if (known == nullptr) return std::nullopt;
  // Asking for the table builds it at the first use, so a single-byte label is accepted only when
  // its text can be decoded.
  if (single_byte(known->encoding) && !high_bytes(known->encoding).ready) return std::nullopt;
  return known->encoding;
}

// Complements encoding_of_label: a name for a label that is known but cannot be decoded here,
// nullopt for one that is unknown or can be. "SJIS" gives "Shift_JIS".
std::optional<std::string_view> undecoded_encoding_of_label(std::string_view label) {
  if (const Label* known = find_label(label)) {
    if (single_byte(known->encoding) && !high_bytes(known->encoding).ready) return encoding_name(known->encoding);
    return std::nullopt;
  }
  label = trimmed_label(label);
  for (const auto& [undecoded, name] : kUndecodedLabels) {
    if (same_label(label, undecoded)) return name;
  }
  return std::nullopt;
}

// Bad input becomes U+FFFD and is no failure; nullopt means that the result would be longer than
// max_bytes. In the UTF encodings a byte order mark is not taken off: it comes out as U+FEFF.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding, std::size_t max_bytes) {
  switch (encoding) {
    case Encoding::utf8:
      return decode_utf8(bytes, max_bytes);
    case Encoding::utf16be:
    case Encoding::utf16le:
      return decode_utf16(bytes, encoding == Encoding::utf16be, max_bytes);
    case Encoding::replacement:
      // Text that is not empty becomes a single U+FFFD whatever its length, and the three bytes of
      // that must fit the limit.
      if (bytes.empty()) return std::string();
      if (max_bytes < 3) return std::nullopt;
      return std::string("\xEF\xBF\xBD");
    default:
      break;
  }
  const HighBytes& table = high_bytes(encoding);
  // No table (encoding_of_label names no such encoding): nothing of the text is read.
  if (!table.ready) return decode_text(bytes, Encoding::replacement, max_bytes);
  return decode_single_byte(bytes, table, max_bytes);
}

}  // namespace util
