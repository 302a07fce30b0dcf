// The HTML standard's encoding sniffing ("determining the character
// encoding"), its prescan of a page's first bytes step for step, its change
// of the encoding for a meta the page's reading meets in the head, the
// markup of a page guessed to be in an encoding not decoded here, and the
// charset of a Content-Type as the fetch standard extracts one from a list
// of types.
#include "util/html/decode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace util {
namespace {

// The prescan reads no further, as browsers do; a meta past it (or cut by
// it) is met by the page's reading while that is in the head
// (HtmlPage::met_meta).
constexpr std::size_t kPrescanBytes = 1024;

bool is_blank(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

std::optional<TextEncoding> bom_encoding(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return TextEncoding::utf8;
  if (bytes.starts_with("\xFE\xFF")) return TextEncoding::utf16be;
  if (bytes.starts_with("\xFF\xFE")) return TextEncoding::utf16le;
  return std::nullopt;
}

// ---- the charset of a Content-Type ---------------------------------------------------------------

bool is_http_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_http_blanks(std::string_view text) {
  while (!text.empty() && is_http_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_http_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return is_letter(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || kMarks.find(c) != kMarks.npos;
  });
}

bool is_quoted_string_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// The fetch standard's "collect an HTTP quoted string" from the '"' at
// `at`: its value (backslashes escape) when `extract`, else the string as
// written, quotes and all. `at` ends past it.
std::string quoted_string(std::string_view text, std::size_t& at, bool extract) {
  const std::size_t start = at;
  std::string value;
  for (++at;;) {
    const std::size_t stop = std::min(text.find_first_of("\"\\", at), text.size());
    value.append(text.substr(at, stop - at));
    at = stop;
    if (at >= text.size()) break;
    const char quote_or_backslash = text[at++];
    if (quote_or_backslash == '"') break;
    if (at >= text.size()) {
      value += '\\';
      break;
    }
    value += text[at++];
  }
  if (!extract) return std::string(text.substr(start, at - start));
  return value;
}

struct MimeType {
  std::string essence;  // "type/subtype" in lower case
  std::optional<std::string> charset;
};

// The MIME Sniffing standard's "parse a MIME type", as far as the charset
// goes: nullopt for no MIME type.
std::optional<MimeType> parse_mime_type(std::string_view text) {
  const std::string_view value = trim_http_blanks(text);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos || !is_token(value.substr(0, slash))) return std::nullopt;
  const std::size_t end = std::min(value.find(';', slash), value.size());
  const std::string_view subtype = trim_http_blanks(value.substr(slash + 1, end - slash - 1));
  if (!is_token(subtype)) return std::nullopt;
  MimeType type;
  type.essence = std::string(value.substr(0, slash)) + "/" + std::string(subtype);
  std::transform(type.essence.begin(), type.essence.end(), type.essence.begin(), lower);
  std::size_t at = end;
  while (at < value.size()) {
    ++at;  // past the ";"
    while (at < value.size() && is_http_blank(value[at])) ++at;
    const std::size_t name_end = std::min(value.find_first_of(";=", at), value.size());
    std::string name(value.substr(at, name_end - at));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    at = name_end;
    if (at < value.size() && value[at] == ';') continue;
    ++at;  // past the "="
    if (at >= value.size()) break;
    std::string parameter;
    if (value[at] == '"') {
      parameter = quoted_string(value, at, true);
      at = std::min(value.find(';', at), value.size());
    } else {
      const std::size_t parameter_end = std::min(value.find(';', at), value.size());
      parameter = trim_http_blanks(value.substr(at, parameter_end - at));
      at = parameter_end;
      if (parameter.empty()) continue;
    }
    // The first charset stands; a name or value no MIME type holds is none.
    if (name == "charset" && !type.charset && is_quoted_string_token(parameter)) type.charset = std::move(parameter);
  }
  return type;
}

// The charset of a Content-Type by the fetch standard's "extract a MIME
// type": its value is a list (two headers joined, or what a proxy joined),
// split at the commas outside quoted strings; the last MIME type counts,
// with the charset given for it, or when it names none the one given for
// the first of the same types just before it ("text/html; charset=koi8-r,
// text/html" is KOI8-R). nullopt when no charset is given so.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::optional<std::string> charset;
  std::optional<std::string> essence;
  std::optional<std::string> result;
  std::size_t at = 0;
  while (at <= content_type.size()) {
    // One value of the list, up to a comma outside a quoted string.
    std::string value;
    while (at < content_type.size()) {
      const std::size_t stop = std::min(content_type.find_first_of("\",", at), content_type.size());
      value.append(content_type.substr(at, stop - at));
      at = stop;
      if (at >= content_type.size()) break;
      if (content_type[at] == '"') {
        value += quoted_string(content_type, at, false);
        continue;
      }
      break;  // the comma
    }
    ++at;  // past the comma (or the end)
    const std::optional<MimeType> type = parse_mime_type(value);
    if (!type || type->essence == "*/*") continue;
    // The charset of the first of a run of the same type stands for the
    // later ones of the run that name none.
    if (type->essence != essence) {
      charset = type->charset;
      essence = type->essence;
    }
    result = type->charset ? type->charset : charset;
  }
  return result;
}

// ---- labels ---------------------------------------------------------------------------------------

// What a label names: an encoding decoded here, or the standard's name of
// one that is not.
struct Named {
  std::optional<TextEncoding> encoding;
  std::string_view undecoded;
};

std::optional<Named> named_by(std::string_view label) {
  if (const std::optional<TextEncoding> encoding = encoding_of_label(label)) return Named{encoding, {}};
  if (const std::optional<std::string_view> name = undecoded_encoding_of_label(label)) return Named{std::nullopt, *name};
  return std::nullopt;
}

// The page's markup alone, for a page whose encoding is guessed to be one
// not decoded here, until a meta in its head corrects the guess: its ASCII
// bytes as they are, each run of other bytes as one U+0080. Browsers look
// for that meta in the bytes so (as windows-1252), ISO-2022-JP's two-byte
// letters, which are ASCII bytes, as markup too. In every other such
// encoding a byte that markup is made of ("<", ">", "/", "=", "!", "-",
// "?", quotes, white space) is never part of another character (a two-byte
// character's second byte is a letter, a digit or "@" at most), so the
// elements, their attributes and the tree's course are the page's as
// decoded, and nothing outside ASCII names an element or an encoding.
// U+0080 takes two bytes, no more than a byte it stands for decoded in any
// encoding a meta can name: a page whose markup passes `max_bytes` passes
// it in all of them (nullopt).
std::optional<std::string> markup_alone(std::string_view bytes, std::size_t max_bytes) {
  std::string text;
  text.reserve(std::min(bytes.size(), max_bytes));
  bool in_run = false;
  for (const char c : bytes) {
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      text += c;
    } else if (!in_run) {
      text += "\xC2\x80";
    }
    in_run = !ascii;
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

// What a meta names: UTF-16 means UTF-8 (the meta was read as ASCII), and
// x-user-defined windows-1252.
std::optional<Named> as_meta_names(std::optional<Named> named) {
  if (named && (named->encoding == TextEncoding::utf16be || named->encoding == TextEncoding::utf16le)) {
    named->encoding = TextEncoding::utf8;
  }
  if (named && named->encoding == TextEncoding::x_user_defined) named->encoding = TextEncoding::windows_1252;
  return named;
}

// ---- the prescan ---------------------------------------------------------------------------------

// The first bytes of a page as the prescan walks them. Running out of them
// anywhere ends the prescan with nothing found.
struct Scan {
  std::string_view bytes;
  std::size_t at = 0;
  bool ran_out = false;

  bool end() {
    if (at >= bytes.size()) ran_out = true;
    return ran_out;
  }
  unsigned char byte() const { return static_cast<unsigned char>(bytes[at]); }
};

struct Attribute {
  std::string name;
  std::string value;
};

// The standard's "get an attribute": nullopt where the tag ends (at its
// ">", where the scan stays) or the bytes do.
std::optional<Attribute> get_attribute(Scan& scan) {
  while (!scan.end() && (is_blank(scan.byte()) || scan.byte() == '/')) ++scan.at;
  if (scan.ran_out || scan.byte() == '>') return std::nullopt;
  Attribute attribute;
  // The name, up to "=", white space, "/" or ">".
  for (;; ++scan.at) {
    if (scan.end()) return std::nullopt;
    const unsigned char c = scan.byte();
    if (c == '=' && !attribute.name.empty()) break;
    if (is_blank(c)) {
      while (!scan.end() && is_blank(scan.byte())) ++scan.at;
      if (scan.ran_out) return std::nullopt;
      if (scan.byte() != '=') return attribute;
      break;
    }
    if (c == '/' || c == '>') return attribute;
    attribute.name += lower(static_cast<char>(c));
  }
  ++scan.at;  // past the "="
  while (!scan.end() && is_blank(scan.byte())) ++scan.at;
  if (scan.ran_out) return std::nullopt;
  const unsigned char first = scan.byte();
  if (first == '"' || first == '\'') {
    for (++scan.at; !scan.end(); ++scan.at) {
      if (scan.byte() == first) {
        ++scan.at;
        return attribute;
      }
      attribute.value += lower(static_cast<char>(scan.byte()));
    }
    return std::nullopt;
  }
  if (first == '>') return attribute;
  for (; !scan.end(); ++scan.at) {
    if (is_blank(scan.byte()) || scan.byte() == '>') return attribute;
    attribute.value += lower(static_cast<char>(scan.byte()));
  }
  return std::nullopt;
}

// The standard's "extracting a character encoding from a meta element",
// from a content attribute's value ("text/html; charset=windows-1252").
std::optional<Named> content_charset(std::string_view content) {
  constexpr std::string_view kBlanks = "\t\n\f\r ";
  for (std::size_t at = 0;;) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = at; i + 7 <= content.size(); ++i) {
      if (starts_with_folded(content.substr(i), "charset")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return std::nullopt;
    at = std::min(content.find_first_not_of(kBlanks, found + 7), content.size());
    if (at == content.size()) return std::nullopt;
    if (content[at] != '=') continue;
    at = content.find_first_not_of(kBlanks, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    const char quote = content[at];
    if (quote == '"' || quote == '\'') {
      const std::size_t close = content.find(quote, at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return named_by(content.substr(at + 1, close - at - 1));
    }
    const std::size_t end = std::min(content.find_first_of("\t\n\f\r ;", at), content.size());
    return named_by(content.substr(at, end - at));
  }
}

// The standard's "get an XML encoding": the encoding an XML declaration at
// the page's start names.
std::optional<Named> xml_declaration_encoding(std::string_view bytes) {
  if (!bytes.starts_with("<?xml")) return std::nullopt;
  const std::size_t end = bytes.find('>');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t at = bytes.substr(0, end).find("encoding", 5);
  if (at == std::string_view::npos) return std::nullopt;
  at += 8;
  const auto skip_controls = [&] {
    while (at < end && static_cast<unsigned char>(bytes[at]) <= 0x20) ++at;
  };
  skip_controls();
  if (at >= end || bytes[at] != '=') return std::nullopt;
  ++at;
  skip_controls();
  if (at >= end || (bytes[at] != '"' && bytes[at] != '\'')) return std::nullopt;
  const std::size_t close = bytes.find(bytes[at], at + 1);
  if (close == std::string_view::npos || close > end) return std::nullopt;
  const std::string_view label = bytes.substr(at + 1, close - at - 1);
  if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
    return std::nullopt;
  }
  std::optional<Named> named = named_by(label);
  if (named && (named->encoding == TextEncoding::utf16be || named->encoding == TextEncoding::utf16le)) {
    named->encoding = TextEncoding::utf8;
  }
  return named;
}

// The meta at the scan ("<meta" and a blank or "/"): the encoding it
// names, read as the standard's prescan reads it; nullopt when it names
// none (the scan then goes on after it).
std::optional<Named> meta_encoding(Scan& scan) {
  scan.at += 5;
  std::vector<std::string> names;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  // Unset, or what a label named: an encoding, or nothing known (failure).
  bool charset_set = false;
  std::optional<Named> charset;
  while (std::optional<Attribute> attribute = get_attribute(scan)) {
    if (std::find(names.begin(), names.end(), attribute->name) != names.end()) continue;
    names.push_back(attribute->name);
    if (attribute->name == "http-equiv") {
      if (attribute->value == "content-type") got_pragma = true;
    } else if (attribute->name == "content") {
      if (!charset_set) {
        if (const std::optional<Named> named = content_charset(attribute->value)) {
          charset = named;
          charset_set = true;
          need_pragma = true;
        }
      }
    } else if (attribute->name == "charset") {
      charset = named_by(attribute->value);
      charset_set = true;
      need_pragma = false;
    }
  }
  if (scan.ran_out || !need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
  return as_meta_names(charset);
}

// The standard's "prescan a byte stream to determine its encoding".
std::optional<Named> prescan(std::string_view page) {
  Scan scan{page.substr(0, kPrescanBytes)};
  const std::string_view bytes = scan.bytes;
  using namespace std::string_view_literals;
  if (bytes.starts_with("<\0?\0x\0"sv)) return Named{TextEncoding::utf16le, {}};
  if (bytes.starts_with("\0<\0?\0x"sv)) return Named{TextEncoding::utf16be, {}};
  for (; scan.at < bytes.size(); ++scan.at) {
    const std::string_view rest = bytes.substr(scan.at);
    if (rest[0] != '<') continue;
    if (rest.starts_with("<!--")) {
      // To the ">" of the first "-->", whose dashes may be those of "<!--".
      const std::size_t close = bytes.find("-->", scan.at + 2);
      if (close == std::string_view::npos) break;
      scan.at = close + 2;
    } else if (rest.size() >= 6 && starts_with_folded(rest, "<meta") &&
               (is_blank(static_cast<unsigned char>(rest[5])) || rest[5] == '/')) {
      if (std::optional<Named> found = meta_encoding(scan)) return found;
      if (scan.ran_out) break;
    } else if (rest.size() >= 2 &&
               (is_letter(static_cast<unsigned char>(rest[1])) ||
                (rest.size() >= 3 && rest[1] == '/' && is_letter(static_cast<unsigned char>(rest[2]))))) {
      // Any other tag: its name, then its attributes, read and passed over.
      while (!scan.end() && !is_blank(scan.byte()) && scan.byte() != '>') ++scan.at;
      if (scan.ran_out) break;
      while (get_attribute(scan)) {
      }
      if (scan.ran_out) break;
    } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
      const std::size_t close = bytes.find('>', scan.at + 1);
      if (close == std::string_view::npos) break;
      scan.at = close;
    }
  }
  return xml_declaration_encoding(bytes);
}

}  // namespace

HtmlPage::HtmlPage(std::string_view bytes, const HtmlSource& source) : bytes_(bytes), max_bytes_(source.max_bytes) {
  std::optional<Named> named;
  if (const std::optional<TextEncoding> mark = bom_encoding(bytes)) {
    named = Named{mark, {}};
    bytes_.remove_prefix(*mark == TextEncoding::utf8 ? 3 : 2);
  } else if (const std::optional<std::string> charset = charset_parameter(source.content_type)) {
    named = named_by(*charset);
  }
  if (!named) {
    named = prescan(bytes);
    tentative_ = true;
  }
  if (named && !named->encoding) {
    // Said by the answer, it is final; guessed, it is read for its markup
    // until its reading ends (read_through) or a meta corrects it.
    if (!tentative_) throw HtmlEncodingNotDecoded(named->undecoded);
    std::optional<std::string> markup = markup_alone(bytes_, max_bytes_);
    if (!markup) throw HtmlEncodingNotDecoded(named->undecoded);
    undecoded_ = named->undecoded;
    text_ = std::move(*markup);
    decoded_ = true;
    return;
  }
  encoding_ = named ? *named->encoding : TextEncoding::utf8;
  decode(max_bytes_);
}

HtmlPage HtmlPage::utf8_text(std::string_view text) {
  HtmlPage page;
  page.bytes_ = text;
  page.decode(SIZE_MAX);
  return page;
}

bool HtmlPage::met_meta(const HtmlMeta& meta) const {
  if (!tentative_) return false;
  std::optional<Named> named;
  if (meta.charset) named = named_by(*meta.charset);
  if (!named && meta.http_equiv && meta.content && meta.http_equiv->size() == 12 &&
      starts_with_folded(*meta.http_equiv, "content-type")) {
    named = content_charset(*meta.content);
  }
  if (!named) return false;
  tentative_ = false;
  // Read as UTF-16 (said by "<?xml" in UTF-16), the page is sure of it now.
  const bool utf16 = encoding_ == TextEncoding::utf16be || encoding_ == TextEncoding::utf16le;
  if (undecoded_.empty() && utf16) return false;
  named = as_meta_names(named);
  if (!named->encoding) throw HtmlEncodingNotDecoded(named->undecoded);
  if (undecoded_.empty() && *named->encoding == encoding_) return false;
  undecoded_ = {};
  encoding_ = *named->encoding;
  decode(max_bytes_);
  return true;
}

void HtmlPage::read_through() const {
  if (!undecoded_.empty()) throw HtmlEncodingNotDecoded(undecoded_);
}

void HtmlPage::decode(std::size_t max_bytes) const {
  text_.clear();
  decoded_ = false;
  borrowed_ = {};
  if (encoding_ == TextEncoding::utf8 && is_valid_utf8(bytes_)) {
    borrowed_ = bytes_;
  } else {
    std::optional<std::string> text = decode_text(bytes_, encoding_, max_bytes);
    if (!text) throw HtmlPageTooLarge(max_bytes);
    text_ = std::move(*text);
    decoded_ = true;
  }
  if (this->text().size() > max_bytes) throw HtmlPageTooLarge(max_bytes);
}

}  // namespace util
