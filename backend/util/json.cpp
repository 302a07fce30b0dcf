#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace util {

namespace {

using Json = nlohmann::ordered_json;
using Serializer = nlohmann::detail::serializer<Json>;

// Deeper documents are refused before parsing: the writers walk values
// recursively, and no document of this server nests anywhere near this.
constexpr int kMaxNestingDepth = 1000;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void check_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) throw JsonParseError("JSON nesting is too deep");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// A one-line writer with chosen separators, optionally with sorted keys and
// non-finite numbers refused. Scalars go through the library's serializer so
// that strings and numbers are written exactly as the compact form writes them.
class LineWriter {
 public:
  LineWriter(std::string& out, std::string_view item_sep, std::string_view key_sep, bool sort_keys,
             bool refuse_non_finite, bool ensure_ascii)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::detail::error_handler_t::replace),
        item_sep_(item_sep),
        key_sep_(key_sep),
        sort_keys_(sort_keys),
        refuse_non_finite_(refuse_non_finite),
        ensure_ascii_(ensure_ascii) {}

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object:
        write_object(value);
        return;
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& item : value) {
          if (!first) out_.append(item_sep_);
          first = false;
          write(item);
        }
        out_.push_back(']');
        return;
      }
      case Json::value_t::number_float:
        if (refuse_non_finite_ && !std::isfinite(value.get<double>())) {
          throw JsonValueError("NaN and infinite numbers have no JSON form");
        }
        [[fallthrough]];
      default:
        serializer_.dump(value, false, ensure_ascii_, 0);
        return;
    }
  }

 private:
  void write_key(const std::string& key) {
    // A key is written as a JSON string through the same escaping.
    serializer_.dump(Json(key), false, ensure_ascii_, 0);
    out_.append(key_sep_);
  }

  void write_object(const Json& value) {
    out_.push_back('{');
    const auto& object = value.get_ref<const Json::object_t&>();
    if (sort_keys_) {
      std::vector<const Json::object_t::value_type*> items;
      items.reserve(object.size());
      for (const auto& item : object) items.push_back(&item);
      // Byte order of UTF-8 equals code point order.
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* item : items) {
        if (!first) out_.append(item_sep_);
        first = false;
        write_key(item->first);
        write(item->second);
      }
    } else {
      bool first = true;
      for (const auto& item : object) {
        if (!first) out_.append(item_sep_);
        first = false;
        write_key(item.first);
        write(item.second);
      }
    }
    out_.push_back('}');
  }

  std::string& out_;
  Serializer serializer_;
  std::string_view item_sep_;
  std::string_view key_sep_;
  bool sort_keys_;
  bool refuse_non_finite_;
  bool ensure_ascii_;
};

}  // namespace

Json parse_json_text(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  check_nesting(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonParseError(e.what());
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_compact(std::string& out, const Json& value) {
  Serializer s(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::detail::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

std::string dump_indent2(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_spaced(const Json& value) {
  std::string out;
  LineWriter(out, ", ", ": ", false, false, false).write(value);
  return out;
}

std::string dump_canonical(const Json& value) {
  std::string out;
  LineWriter(out, ",", ":", true, true, false).write(value);
  return out;
}

std::string dump_spaced_ascii(const Json& value) {
  std::string out;
  LineWriter(out, ", ", ": ", false, false, true).write(value);
  return out;
}

// ---- streamed pieces ----

namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  if (!valid_utf8(text)) {
    // Invalid bytes are replaced exactly as the library's writer does.
    append_compact(out, Json(std::string(text)));
    return;
  }
  out.push_back('"');
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_json_int(std::string& out, long long value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// ---- JsonBox ----

namespace {
const Json& null_json() {
  static const Json kNull;
  return kNull;
}
}  // namespace

JsonBox::JsonBox() = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const Json& value) {
  get() = value;
  return *this;
}
JsonBox& JsonBox::operator=(Json&& value) {
  get() = std::move(value);
  return *this;
}
JsonBox::~JsonBox() = default;

Json& JsonBox::get() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}
const Json& JsonBox::get() const { return value_ ? *value_ : null_json(); }

}  // namespace util
