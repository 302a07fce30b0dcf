// The HTML standard's encoding sniffing ("determining the character
// encoding"), its prescan of a page's first bytes step for step, and the
// charset of a Content-Type as the MIME Sniffing standard parses one.
#include "util/html/decode.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace util {
namespace {

// The prescan reads no further: browsers stop there, and a page that names
// its encoding later is read in the one found before.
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

// The charset parameter of a MIME type, by the MIME Sniffing standard's
// "parse a MIME type": the first charset parameter, a quoted value
// unquoted. nullopt when the type is none or names no charset.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  const std::string_view value = trim_http_blanks(content_type);
  const std::size_t slash = value.find('/');
  const std::size_t end = value.find(';');
  if (slash == 0 || slash == std::string_view::npos || slash > end) return std::nullopt;
  if (trim_http_blanks(value.substr(slash + 1, end == std::string_view::npos ? end : end - slash - 1)).empty()) {
    return std::nullopt;
  }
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
      // An HTTP quoted string: a backslash escapes the next character.
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        parameter += value[at];
      }
      at = std::min(value.find(';', at), value.size());
    } else {
      const std::size_t parameter_end = std::min(value.find(';', at), value.size());
      parameter = trim_http_blanks(value.substr(at, parameter_end - at));
      at = parameter_end;
      if (parameter.empty()) continue;
    }
    if (name == "charset") return parameter;
  }
  return std::nullopt;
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
std::optional<TextEncoding> content_charset(std::string_view content) {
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
      return encoding_of_label(content.substr(at + 1, close - at - 1));
    }
    const std::size_t end = std::min(content.find_first_of("\t\n\f\r ;", at), content.size());
    return encoding_of_label(content.substr(at, end - at));
  }
}

// The standard's "get an XML encoding": the encoding an XML declaration at
// the page's start names.
std::optional<TextEncoding> xml_declaration_encoding(std::string_view bytes) {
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
  const std::optional<TextEncoding> encoding = encoding_of_label(label);
  if (encoding == TextEncoding::utf16be || encoding == TextEncoding::utf16le) return TextEncoding::utf8;
  return encoding;
}

// The meta at the scan ("<meta" and a blank or "/"): the encoding it
// names, read as the standard's prescan reads it; nullopt when it names
// none (the scan then goes on after it).
std::optional<TextEncoding> meta_encoding(Scan& scan) {
  scan.at += 5;
  std::vector<std::string> names;
  bool got_pragma = false;
  std::optional<bool> need_pragma;
  // Unset, or what a label named: an encoding, or nothing known (failure).
  bool charset_set = false;
  std::optional<TextEncoding> charset;
  while (std::optional<Attribute> attribute = get_attribute(scan)) {
    if (std::find(names.begin(), names.end(), attribute->name) != names.end()) continue;
    names.push_back(attribute->name);
    if (attribute->name == "http-equiv") {
      if (attribute->value == "content-type") got_pragma = true;
    } else if (attribute->name == "content") {
      if (!charset_set) {
        if (const std::optional<TextEncoding> named = content_charset(attribute->value)) {
          charset = named;
          charset_set = true;
          need_pragma = true;
        }
      }
    } else if (attribute->name == "charset") {
      charset = encoding_of_label(attribute->value);
      charset_set = true;
      need_pragma = false;
    }
  }
  if (scan.ran_out || !need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
  if (charset == TextEncoding::utf16be || charset == TextEncoding::utf16le) return TextEncoding::utf8;
  if (charset == TextEncoding::x_user_defined) return TextEncoding::windows_1252;
  return charset;
}

// The standard's "prescan a byte stream to determine its encoding".
std::optional<TextEncoding> prescan(std::string_view page) {
  Scan scan{page.substr(0, kPrescanBytes)};
  const std::string_view bytes = scan.bytes;
  using namespace std::string_view_literals;
  if (bytes.starts_with("<\0?\0x\0"sv)) return TextEncoding::utf16le;
  if (bytes.starts_with("\0<\0?\0x"sv)) return TextEncoding::utf16be;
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
      if (const std::optional<TextEncoding> found = meta_encoding(scan)) return found;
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

HtmlPage::HtmlPage(std::string_view bytes, const HtmlSource& source) {
  std::string_view body = bytes;
  std::optional<TextEncoding> encoding = bom_encoding(bytes);
  if (encoding) body.remove_prefix(*encoding == TextEncoding::utf8 ? 3 : 2);
  if (!encoding) {
    if (const std::optional<std::string> charset = charset_parameter(source.content_type)) {
      encoding = encoding_of_label(*charset);
    }
  }
  if (!encoding) encoding = prescan(bytes);
  encoding_ = encoding.value_or(TextEncoding::utf8);
  decode(body, source.max_bytes);
}

HtmlPage HtmlPage::utf8_text(std::string_view text) {
  HtmlPage page;
  page.decode(text, SIZE_MAX);
  return page;
}

void HtmlPage::decode(std::string_view body, std::size_t max_bytes) {
  if (encoding_ == TextEncoding::utf8 && is_valid_utf8(body)) {
    borrowed_ = body;
  } else {
    std::optional<std::string> text = decode_text(body, encoding_, max_bytes);
    if (!text) throw HtmlPageTooLarge(max_bytes);
    text_ = std::move(*text);
    decoded_ = true;
  }
  if (this->text().size() > max_bytes) throw HtmlPageTooLarge(max_bytes);
}

}  // namespace util
