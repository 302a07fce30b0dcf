#include "util/json.hpp"
#include "util/json_large.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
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

// The same reader for the ordered value type, built without the library's
// DOM builder: that one inserts each member through the map's operator[],
// which copies the key, and grows each object's vector member by member,
// copying every key again (the keys are const). Here the members of an open
// object wait in a reused buffer and go into a vector of their final size,
// keys moved; a repeated key keeps its first place and takes the last value,
// as the library's builder does. A state file of megabytes is read in well
// under half the time.
class OrderedDomBuilder {
 public:
  using J = nlohmann::ordered_json;
  using number_integer_t = J::number_integer_t;
  using number_unsigned_t = J::number_unsigned_t;
  using number_float_t = J::number_float_t;
  using string_t = J::string_t;
  using binary_t = J::binary_t;

  explicit OrderedDomBuilder(J& root) : root_(root) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(number_integer_t value) { return put(J(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(J(value)); }
  bool number_float(number_float_t value, const string_t& text) {
    if (!std::isfinite(value)) return refuse("JSON number out of range: " + text.substr(0, 40));
    return put(J(value));
  }
  // The lexer clears its buffer before the next token: the text can be taken.
  bool string(string_t& value) { return put(J(std::move(value))); }
  bool binary(binary_t&) { return refuse("binary values are not JSON text"); }
  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& value) {
    frames_[depth_ - 1].key = std::move(value);
    return true;
  }
  bool end_object() {
    Frame& frame = frames_[--depth_];
    J value(J::value_t::object);
    auto& members = *value.get_ptr<J::object_t*>();
    members.reserve(frame.members.size());
    if (frame.members.size() <= kLinearKeySearch) {
      for (auto& [name, member] : frame.members) {
        auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
        if (same != members.end()) {
          same->second = std::move(member);
        } else {
          members.emplace_back(std::move(name), std::move(member));
        }
      }
    } else {
      // A linear search per key is quadratic: an object of a million keys
      // (a request body of megabytes) would hold its thread for hours. The
      // index views the keys already in place (reserved: they never move).
      std::unordered_map<std::string_view, std::size_t> placed;
      placed.reserve(frame.members.size());
      for (auto& [name, member] : frame.members) {
        if (auto same = placed.find(name); same != placed.end()) {
          (members.begin() + static_cast<std::ptrdiff_t>(same->second))->second = std::move(member);
          continue;
        }
        members.emplace_back(std::move(name), std::move(member));
        placed.emplace(members.back().first, members.size() - 1);
      }
    }
    frame.members.clear();
    return put(std::move(value));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Frame& frame = frames_[--depth_];
    J value(J::value_t::array);
    auto& items = *value.get_ptr<J::array_t*>();
    items.reserve(frame.items.size());
    for (auto& item : frame.items) items.push_back(std::move(item));
    frame.items.clear();
    return put(std::move(value));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    return refuse(error.what());
  }

  const std::string& failure() const { return failure_; }

 private:
  // Up to this many members an object's repeated keys are looked for one by one.
  static constexpr std::size_t kLinearKeySearch = 32;

  struct Frame {
    bool object = false;
    std::string key;
    std::vector<std::pair<std::string, J>> members;
    std::vector<J> items;
  };

  bool open(bool object) {
    if (depth_ + 1 > static_cast<std::size_t>(kMaxJsonDepth)) {
      return refuse("JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (frames_.size() <= depth_) frames_.emplace_back();
    frames_[depth_++].object = object;
    return true;
  }
  bool put(J&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
      frame.members.emplace_back(std::move(frame.key), std::move(value));
    } else {
      frame.items.push_back(std::move(value));
    }
    return true;
  }
  bool refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  J& root_;
  // Open containers, innermost last; kept (with their buffers) when closed,
  // so that siblings reuse them.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string failure_;
};

template <class J>
struct DomBuilderFor {
  using type = LimitedDomBuilder<J>;
};
template <>
struct DomBuilderFor<nlohmann::ordered_json> {
  using type = OrderedDomBuilder;
};

template <class J>
J parse_limited(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  J result;
  typename DomBuilderFor<J>::type builder(result);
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
    // A key is written as a JSON string through the same escaping; a key of
    // plain characters as it is.
    const bool plain = std::all_of(key.begin(), key.end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
      out_.push_back('"');
      out_.append(key);
      out_.push_back('"');
    } else {
      serializer_.dump(Json(key), false, ensure_ascii_, 0);
    }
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

// ---- a large object on several threads ----

namespace {

// Where the members of a top-level object, and the items of its large
// arrays, begin and end. Only the glue between them (brackets, commas,
// colons, blanks) is checked here: each piece is then read by the reader
// above, which checks the rest. Any doubt sends the text to the one-thread
// reader, which then gives the answer (and its error) itself.
class ObjectSplitter {
 public:
  struct Member {
    std::string_view key;    // the key's token, quotes included
    std::string_view value;  // the whole value
    std::vector<std::string_view> items;  // for a large array: its items
  };

  explicit ObjectSplitter(std::string_view text) : text_(text) {}

  bool split(std::size_t large_array) {
    skip_blanks();
    if (!take('{')) return false;
    skip_blanks();
    if (take('}')) return at_end();
    for (;;) {
      skip_blanks();
      const std::size_t key_start = at_;
      if (!skip_string()) return false;
      Member member;
      member.key = text_.substr(key_start, at_ - key_start);
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      const std::size_t value_start = at_;
      const bool is_array = at_ < text_.size() && text_[at_] == '[';
      if (!skip_value(1)) return false;
      member.value = text_.substr(value_start, at_ - value_start);
      if (is_array && member.value.size() >= large_array && !split_items(member)) return false;
      members_.push_back(std::move(member));
      skip_blanks();
      if (take(',')) continue;
      if (take('}')) return at_end();
      return false;
    }
  }

  std::vector<Member>& members() { return members_; }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_blanks() {
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    skip_blanks();
    return at_ == text_.size();
  }
  bool skip_string() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') ++at_;
    }
    return false;
  }
  // A value at nesting `depth` (the top-level object is 1): strings are
  // skipped whole, brackets counted; a scalar runs to the next glue byte.
  bool skip_value(int depth) {
    if (at_ >= text_.size()) return false;
    const char first = text_[at_];
    if (first == '"') return skip_string();
    if (first != '{' && first != '[') {
      const std::size_t start = at_;
      while (at_ < text_.size() && !blank(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
             text_[at_] != ']') {
        ++at_;
      }
      return at_ > start;
    }
    std::vector<char> open;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') {
        open.push_back(c);
        // Deeper than the reader allows: the one-thread reader refuses it.
        if (depth + static_cast<int>(open.size()) > kMaxJsonDepth) return false;
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
    return false;
  }
  bool split_items(Member& member) {
    // Read the array again, item by item (its brackets are known to match).
    const std::size_t saved = at_;
    at_ = static_cast<std::size_t>(member.value.data() - text_.data()) + 1;
    skip_blanks();
    bool ok = true;
    if (!take(']')) {
      for (;;) {
        skip_blanks();
        const std::size_t start = at_;
        if (!skip_value(2)) {
          ok = false;
          break;
        }
        member.items.push_back(text_.substr(start, at_ - start));
        skip_blanks();
        if (take(',')) continue;
        ok = take(']');
        break;
      }
    }
    ok = ok && at_ == saved;
    at_ = saved;
    return ok;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Member> members_;
};

}  // namespace

Json parse_json_object_text(std::string_view text, unsigned threads) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  constexpr std::size_t kLargeArray = 128 * 1024;
  if (threads < 2 || text.size() < 2 * kLargeArray) return parse_limited<Json>(text);
  ObjectSplitter splitter(text);
  if (!splitter.split(kLargeArray)) return parse_limited<Json>(text);
  auto& members = splitter.members();

  // The pieces, in text order, each read into its own place.
  struct Piece {
    std::string_view text;
    Json* into;
  };
  std::vector<Json> values(members.size());
  std::vector<std::vector<Json>> items(members.size());
  std::vector<Piece> pieces;
  std::size_t total = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (members[m].items.empty()) {
      pieces.push_back(Piece{members[m].value, &values[m]});
    } else {
      items[m].resize(members[m].items.size());
      for (std::size_t k = 0; k < members[m].items.size(); ++k) pieces.push_back(Piece{members[m].items[k], &items[m][k]});
    }
    total += members[m].value.size();
  }
  std::atomic<bool> failed{false};
  auto read = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
      try {
        *pieces[k].into = parse_limited<Json>(pieces[k].text);
      } catch (...) {
        failed = true;
      }
    }
  };
  // Runs of pieces of about equal length, one per thread.
  std::vector<std::size_t> bounds{0};
  const std::size_t share = total / threads + 1;
  std::size_t length = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    length += pieces[k].text.size();
    if (length >= share && bounds.size() < threads) {
      bounds.push_back(k + 1);
      length = 0;
    }
  }
  if (bounds.size() == 1 || bounds.back() != pieces.size()) bounds.push_back(pieces.size());
  std::vector<std::thread> workers;
  try {
    for (std::size_t t = 1; t + 1 < bounds.size(); ++t) workers.emplace_back(read, bounds[t], bounds[t + 1]);
  } catch (const std::system_error&) {
    failed = true;  // no thread to be had: read on one below
  }
  read(bounds[0], bounds[1]);
  for (auto& worker : workers) worker.join();
  if (failed) return parse_limited<Json>(text);

  Json result(Json::value_t::object);
  auto& object = *result.get_ptr<Json::object_t*>();
  object.reserve(members.size());
  for (std::size_t m = 0; m < members.size(); ++m) {
    Json key;
    try {
      key = parse_limited<Json>(members[m].key);
    } catch (const JsonParseError&) {
      return parse_limited<Json>(text);
    }
    Json value = std::move(values[m]);
    if (!members[m].items.empty()) {
      value = Json(Json::value_t::array);
      auto& array = *value.get_ptr<Json::array_t*>();
      array.reserve(items[m].size());
      for (auto& item : items[m]) array.push_back(std::move(item));
    }
    std::string name = key.get<std::string>();
    auto same = std::find_if(object.begin(), object.end(), [&](const auto& member) { return member.first == name; });
    if (same != object.end()) {
      same->second = std::move(value);
    } else {
      object.emplace_back(std::move(name), std::move(value));
    }
  }
  return result;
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

void append_spaced_ascii_sorted(std::string& out, const Json& value) {
  LineWriter(out, ", ", ": ", true, false, true).write(value);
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
