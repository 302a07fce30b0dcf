// Text helpers, query strings and form bodies.
#include <algorithm>
#include <cctype>

#include "web/errors.hpp"
#include "web/http_internal.hpp"

namespace web::detail {

namespace {

// Shifts only A to Z, by 32 ('A' 65 becomes 'a' 97). Other bytes, UTF-8 ones included, pass
// unchanged whatever the locale, so the comparisons below fold case for ASCII letters alone.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Gives 0 to 15, or -1 for a character that is no hex digit; percent_decode relies on the negative
// value to leave a malformed escape as it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// The result is a view into `s`, so it lives no longer than the caller's text. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(ws);
  return s.substr(begin, end - begin + 1);
}

// Items are trimmed views into `s`, and empty ones are dropped: "a,, b," gives "a" and "b". Quotes
// mean nothing here; split_params is the one that respects them.
std::vector<std::string_view> split_list(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    auto part = trim(s.substr(0, pos));
    if (!part.empty()) out.push_back(part);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: "%41" passes at i = 0 (2 < 3), while a trailing "%4"
    // is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. When either digit is bad, the '%' is copied
        // instead and the characters after it are read as ordinary text.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string target_path(std::string_view target) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  std::string_view raw_path = target.substr(0, target.find('?'));
  // Absolute-form targets ("http://host/path") name the path after the authority.
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    auto slash = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  return percent_decode(raw_path, false);
}

// Works on the raw start of a request: "GET /a?b=1 HTTP/1.1" gives "/a?b=1", as a view into
// `bytes`. Empty when there is no space yet or the line begins with one; with no end after the
// target, everything that remains is returned.
std::string_view request_line_target(std::string_view bytes) {
  const auto method_end = bytes.find(' ');
  if (method_end == std::string_view::npos || method_end == 0) return {};
  std::string_view rest = bytes.substr(method_end + 1);
  return rest.substr(0, rest.find_first_of(" \r\n"));
}

// Pairs keep their order and their duplicates. Splitting comes before decoding, so "%26" and "%3D"
// stay inside a name or value; only the first '=' divides, so "a=b=c" gives "a" and "b=c".
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto pair = s.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(percent_decode(pair, true), std::string());
      } else {
        out.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

// Splits `a; b=c; d="e;f"` at semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view value) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Skips the escaped character, so that \" does not end the quoted text and expose a later
    // semicolon.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.push_back(trim(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last part has no semicolon after it. It is pushed even when empty, so the result always
  // has at least one part.
  parts.push_back(trim(value.substr(start)));
  return parts;
}

// Strips the quotes and resolves backslash escapes. A value not quoted at both ends, a lone quote
// included, is returned as it is.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

// Part 0 is the header's main value ("form-data"), so the search starts at 1. The first plain
// `name` wins at once, even over an extended form seen earlier; the extended one is returned only
// when no plain one exists.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name) {
  auto parts = split_params(header_value);
  std::optional<std::string> extended;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(parts[i].substr(0, eq));
    auto value = trim(parts[i].substr(eq + 1));
    if (iequals(key, name)) return unquote(value);
    // RFC 5987 form: name*=UTF-8''percent-encoded
    if (key.size() == name.size() + 1 && key.back() == '*' && iequals(key.substr(0, name.size()), name)) {
      auto tick = value.find("''");
      if (tick != std::string_view::npos) extended = percent_decode(value.substr(tick + 2), false);
    }
  }
  return extended;
}

// Each turn of the loop starts with `pos` just past a delimiter and reads one part. Malformed
// input throws 400 and a passed limit 413; names and data are copied into the result, so it does
// not depend on `body` afterwards.
FormData parse_multipart(std::string_view body, std::string_view boundary, const MultipartLimits& limits) {
  FormData out;
  const std::string delimiter = "--" + std::string(boundary);
  // The first delimiter may be preceded by a preamble.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) throw HttpError(400, "multipart body without its boundary");
  pos += delimiter.size();
  // The line break before a delimiter belongs to the delimiter, so it must be part of the search
  // or each part's data would end in a stray CRLF.
  const std::string next_delimiter = "\r\n" + delimiter;
  std::size_t parts = 0;
  while (true) {
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    // Transport padding after the delimiter, then CRLF.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw HttpError(400, "malformed multipart delimiter");
    pos += 2;
    if (++parts > limits.max_parts) throw HttpError(413, "too many multipart parts");

    auto header_end = body.find("\r\n\r\n", pos);
    std::string_view header_block;
    std::size_t data_start;
    // Tested before `header_end` is used, since that position would then lie in this part's data
    // or in a later part. Such a part has no name, so it is still refused with 400 below.
    if (body.substr(pos, 2) == "\r\n") {  // a part without headers
      header_block = {};
      data_start = pos + 2;
    } else {
      if (header_end == std::string_view::npos) throw HttpError(400, "malformed multipart part");
      header_block = body.substr(pos, header_end - pos);
      data_start = header_end + 4;
    }
    if (header_block.size() > limits.max_part_header_bytes) throw HttpError(413, "multipart part header too large");

    auto data_end = body.find(next_delimiter, data_start);
    if (data_end == std::string_view::npos) throw HttpError(400, "unterminated multipart part");
    std::string_view data = body.substr(data_start, data_end - data_start);

    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::string content_type;
    // Splitting at '\n' leaves a '\r' on the lines, which trimming removes.
    for (auto line : split_list(header_block, '\n')) {
      line = trim(line);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      if (iequals(key, "Content-Disposition")) {
        name = header_param(value, "name");
        filename = header_param(value, "filename");
      } else if (iequals(key, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    if (!name) throw HttpError(400, "multipart part without a name");
    // The presence of a filename decides, not its content: filename="" still makes the part a
    // file.
    if (filename) {
      out.files.push_back(UploadedFile{*name, *filename, content_type, std::string(data)});
    } else {
      out.fields.emplace_back(*name, std::string(data));
    }
    pos = data_end + next_delimiter.size();
    if (pos > body.size()) throw HttpError(400, "unterminated multipart body");
  }
}

}  // namespace web::detail
