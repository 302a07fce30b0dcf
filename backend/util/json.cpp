#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/text_encoding.hpp"

namespace util {

namespace {

using Json = nlohmann::ordered_json;
using Serializer = nlohmann::detail::serializer<Json>;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Builds the value with the library's own DOM builder (its parse is not
// recursive) and stops at the first level deeper than kMaxJsonDepth, before
// anything that deep exists; an overflowing number stops it too.
template <class J>
class LimitedDomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit LimitedDomBuilder(J& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    if (!std::isfinite(value)) return refuse("JSON number out of range: " + text.substr(0, 40));
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  bool key(string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    dom_.parse_error(position, token, error);
    return refuse(error.what());
  }

  const std::string& failure() const { return failure_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      return refuse("JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }
  bool refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int depth_ = 0;
  std::string failure_;
};

template <class J>
J parse_limited(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  J result;
  LimitedDomBuilder<J> builder(result);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const typename J::exception& e) {
    throw JsonParseError(e.what());
  }
  if (!ok) {
    // The half-built value may be as deep as the limit; it is freed here,
    // without recursion, by the library's destructor.
    throw JsonParseError(builder.failure().empty() ? "text is not JSON" : builder.failure());
  }
  return result;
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

Json parse_json_text(std::string_view text) { return parse_limited<Json>(text); }

nlohmann::json parse_json_text_unordered(std::string_view text) { return parse_limited<nlohmann::json>(text); }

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
  if (!is_valid_utf8(text)) {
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
