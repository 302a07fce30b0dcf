/*
 * Turns the stored records (registrants, competitors, groups, judges) into JSON and back. Each
 * record has one writer template that fixes its layout, and running it with DomSink or StringSink
 * gives either a JSON value or text appended to a string. Reading goes through FieldReader, which
 * refuses unknown fields unless told otherwise, throws RecordError for missing required ones and
 * leaves the record's default where an optional one is missing. Competitor::from_json then
 * normalises what it read, and the order of those last steps matters because later ones use fields
 * settled earlier.
 */
#include "core/model/records.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Readers and writers shared by the records

namespace {

// Accepts a whole number only when it fills the trimmed text: " +12 " gives 12, while "12 kg",
// "10.5", an empty text and a number beyond 64 bits give nullopt.
std::optional<std::int64_t> parse_int_text(std::string_view raw) {
  std::string text = trim_text(raw);
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Without the check on ptr, "10.5" would pass as 10, since from_chars stops at the first
  // character it cannot use and still reports success.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> truncate_double(double d) {
  // Casting a double that does not fit into int64 is undefined behaviour, so the limits lie a
  // little inside the real range of about 9.22e18. NaN and infinities are refused here too.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  // Cuts towards zero: 72.9 gives 72 and -3.7 gives -3.
  return static_cast<std::int64_t>(std::trunc(d));
}

// A whole number from a stored value: integers as they are, decimals
// truncated, texts holding a number; nullopt for anything else.
std::optional<std::int64_t> whole_from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // A larger unsigned value has no int64 counterpart; the cast below would turn it into a
      // negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float:
      return truncate_double(v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The integer reading comes first because it keeps every digit; a double is exact only up to
      // 2^53. A text that is not a plain integer gets a second chance as a decimal and is then
      // truncated.
      if (auto i = parse_int_text(s)) return i;
      if (auto n = number_from_json(v)) return truncate_double(n->value());
      return std::nullopt;
    }
    // Null, booleans, arrays and objects end here. A caller that wants true to count as 1 must
    // handle booleans itself, as normalized_bench_blocks does.
    default:
      return std::nullopt;
  }
}

// Two writers share each record's layout: DomSink builds a JSON value,
// StringSink appends the compact text directly (the state file's hot path).
class DomSink {
 public:
  // Moves the finished tree out, so call it once, after every begin has had its end; the
  // open-container pointers refer into this tree.
  Json take() { return std::move(root_); }
  // Keeps only a view. The text behind it must live until the next value is placed, which is when
  // it is copied into the object.
  void key(std::string_view k) { key_ = k; }
  void begin_object(std::size_t capacity) { open(Json::object(), capacity); }
  // Only the pointer is dropped: the object was put into its parent when it was opened and has
  // been filled in place since.
  void end_object() { stack_.pop_back(); }
  void begin_array(std::size_t capacity) { open(Json::array(), capacity); }
  void end_array() { stack_.pop_back(); }
  void value(std::nullptr_t) { place(Json(nullptr)); }
  void value(bool v) { place(Json(v)); }
  void value(int v) { place(Json(static_cast<std::int64_t>(v))); }
  void value(std::int64_t v) { place(Json(v)); }
  void value(double v) { place(Json(v)); }
  void value(Number n) { place(number_to_json(n)); }
  void value(const std::string& v) { place(Json(v)); }
  void value(const Json& v) { place(v); }
  // An empty optional is still written, as null, so a record has the same keys whatever its
  // content.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      value(nullptr);
    }
  }
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  // Puts a value where the writer currently stands: as the root when nothing is open, under the
  // last key in an open object, or at the end of an open array. Returns the address of the stored
  // value, which open needs to fill it later.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_object()) {
      // Keys of a record are distinct: append without the duplicate search.
      auto& object = top->get_ref<Json::object_t&>();
      // ordered_json keeps its objects in a vector of pairs, which is what makes this append
      // possible. Writing the same key twice in one record would therefore leave both entries in
      // the object.
      object.emplace_back(std::string(key_), std::move(v));
      return &object.back().second;
    }
    auto& array = top->get_ref<Json::array_t&>();
    array.push_back(std::move(v));
    return &array.back();
  }
  // Places the empty container first and fills it afterwards, so nested values are not copied
  // upwards when they end. The capacity only saves reallocations; a wrong count does not change
  // the result.
  void open(Json v, std::size_t capacity) {
    Json* p = place(std::move(v));
    if (p->is_object()) {
      p->get_ref<Json::object_t&>().reserve(capacity);
    } else {
      p->get_ref<Json::array_t&>().reserve(capacity);
    }
    stack_.push_back(p);  // the parent is not touched until this one ends
  }

  Json root_;
  // The open containers, innermost last. The pointers stay valid because only the innermost one
  // grows: a push into an outer vector could move its elements and leave the inner pointers
  // dangling.
  std::vector<Json*> stack_;
  std::string_view key_;
};

// Needs no stack, because one flag is enough to place the commas: comma_ says whether a finished
// element stands just before the current position. It does not check that begins, keys and ends
// match; the writer templates must keep them paired.
class StringSink {
 public:
  // Appends to the caller's string without clearing it, and keeps a reference, so the string must
  // outlive the sink.
  explicit StringSink(std::string& out) : out_(out) {}
  void key(std::string_view k) {
    comma();
    // Field names are short plain ASCII: written in one piece.
    char piece[64];
    // The 3 extra bytes are two quotes and the colon, so names of up to 61 characters fit the
    // buffer.
    bool plain = k.size() + 3 <= sizeof piece;
    for (std::size_t i = 0; plain && i < k.size(); ++i) {
      const auto c = static_cast<unsigned char>(k[i]);
      // A quote, a backslash, a control character or a byte outside ASCII sends the name to the
      // general escaping writer below.
      plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
    if (plain) {
      piece[0] = '"';
      std::memcpy(piece + 1, k.data(), k.size());
      piece[k.size() + 1] = '"';
      piece[k.size() + 2] = ':';
      out_.append(piece, k.size() + 3);
    } else {
      util::append_json_string(out_, k);
      out_.push_back(':');
    }
    // The value that follows belongs to this key, so it must not get a comma of its own.
    comma_ = false;
  }
  // The capacity matters only to DomSink; it is accepted here so that one template can drive both
  // sinks.
  void begin_object(std::size_t) { open('{'); }
  void end_object() { close('}'); }
  void begin_array(std::size_t) { open('['); }
  void end_array() { close(']'); }
  void value(std::nullptr_t) { scalar("null"); }
  void value(bool v) { scalar(v ? "true" : "false"); }
  void value(int v) { value(static_cast<std::int64_t>(v)); }
  void value(std::int64_t v) {
    comma();
    util::append_json_int(out_, v);
    comma_ = true;
  }
  void value(double v) {
    comma();
    util::append_json_double(out_, v);
    comma_ = true;
  }
  void value(Number n) {
    // Keeps the kind of the number in the text: a whole Number goes through the integer writer,
    // any other through the double writer.
    if (n.is_whole()) {
      value(n.whole_value());
    } else {
      value(n.value());
    }
  }
  void value(const std::string& v) {
    comma();
    util::append_json_string(out_, v);
    comma_ = true;
  }
  void value(const Json& v) {
    comma();
    util::append_compact(out_, v);
    comma_ = true;
  }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      value(nullptr);
    }
  }
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  // Trace for {"a":1,"b":2}: open clears the flag, key a writes no comma, the value 1 sets the
  // flag, key b sees it and writes the comma, then clears it for its own value.
  void comma() {
    if (comma_) out_.push_back(',');
  }
  void scalar(std::string_view text) {
    comma();
    out_.append(text);
    comma_ = true;
  }
  void open(char c) {
    comma();
    out_.push_back(c);
    comma_ = false;
  }
  // Sets the flag even when nothing was written inside, since an empty array or object is still an
  // element of its parent and the next one needs a comma.
  void close(char c) {
    out_.push_back(c);
    comma_ = true;
  }

  std::string& out_;
  bool comma_ = false;
};

// Reads the fields of one stored object for a record builder.
class FieldReader {
 public:
  // Checks the shape of the object before a single field is read. The lists of names are used only
  // here, but the object and the record name are kept by reference and view, so both must outlive
  // the reader.
  FieldReader(const Json& value, std::string_view record, std::span<const std::string_view> known,
              bool allow_unknown, std::span<const std::string_view> ignored = {})
      : value_(value), record_(record) {
    if (!value.is_object()) throw RecordError(std::string(record) + ": not an object");
    // Lenient reading skips the check altogether: extra keys are then ignored without a report.
    if (allow_unknown) return;
    for (const auto& [key, _] : value.items()) {
      // Keys in `ignored` may be present but are not read as fields. The first key found in
      // neither list ends the reading with an error that names it.
      if (std::find(known.begin(), known.end(), key) == known.end() &&
          std::find(ignored.begin(), ignored.end(), key) == ignored.end()) {
        throw RecordError(std::string(record) + ": unknown field " + key);
      }
    }
  }

  // Tells a missing key (nullptr) from one stored as null (a pointer to a null value); the readers
  // below treat the two differently.
  const Json* find(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  // Asks only that the key is there. A stored null passes, and what it becomes is up to the reader
  // that takes the value.
  const Json& required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) throw RecordError(std::string(record_) + ": missing field " + std::string(key));
    return *v;
  }

  // Numbers, booleans and null are turned into text by value_text; only objects and arrays are
  // refused.
  std::string text(const Json& v, std::string_view key) const {
    if (v.is_object() || v.is_array()) {
      throw RecordError(std::string(record_) + ": field " + std::string(key) + " is not text");
    }
    return value_text(v);
  }
  std::string required_text(std::string_view key) const { return text(required(key), key); }
  // A missing key leaves `out` as it was, so the default set by the record stays. The other _into
  // readers follow the same rule.
  void text_into(std::string_view key, std::string& out) const {
    if (const Json* v = find(key)) out = text(*v, key);
  }
  // Null clears the field, while a missing key leaves it untouched.
  void optional_text_into(std::string_view key, std::optional<std::string>& out) const {
    if (const Json* v = find(key)) out = v->is_null() ? std::nullopt : std::optional<std::string>(text(*v, key));
  }

  // Decimals: numbers keep their kind; null reads as 0.0; unusable values throw.
  Number number(const Json& v, std::string_view key) const {
    if (v.is_null()) return Number();
    // Booleans count as 1 and 0 here, unlike in the whole number readers, where they are unusable.
    if (v.is_boolean()) return Number::whole(v.get<bool>() ? 1 : 0);
    if (auto n = number_from_json(v)) return *n;
    throw RecordError(std::string(record_) + ": field " + std::string(key) + " is not a number");
  }
  Number required_number(std::string_view key) const { return number(required(key), key); }
  void number_into(std::string_view key, Number& out) const {
    if (const Json* v = find(key)) out = number(*v, key);
  }

  // Whole numbers or null: unusable values read as null.
  void optional_whole_into(std::string_view key, std::optional<std::int64_t>& out) const {
    if (const Json* v = find(key)) out = whole_from_json(*v);
  }
  // Whole numbers: null and unusable values read as `fallback`.
  std::int64_t whole(const Json& v, std::int64_t fallback) const { return whole_from_json(v).value_or(fallback); }
  // `fallback` is for a key that is present with an unusable value. For a missing key the record's
  // own default stays, which may be a different number.
  void whole_into(std::string_view key, std::int64_t& out, std::int64_t fallback = 0) const {
    if (const Json* v = find(key)) out = whole(*v, fallback);
  }

  // Takes any kind of value by its truthiness, so a flag of an unexpected type does not make the
  // record unreadable.
  void bool_into(std::string_view key, bool& out) const {
    if (const Json* v = find(key)) out = value_truthy(*v);
  }

 private:
  const Json& value_;
  std::string_view record_;
};

// A light or mark that is not text reads as not given. Texts are kept as they are, without a check
// against known values.
std::optional<std::string> light_from_json(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Points into `table`, so the result is valid only while the table is. A table that is not an
// object is treated like one without the lift.
const Json* lift_entry(const Json& table, Lift lift) {
  if (!table.is_object()) return nullptr;
  auto it = table.find(lift_key(lift));
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registrant

const std::array<std::string_view, 26> Registrant::FIELD_NAMES{
    "id",          "first_name",   "last_name",          "gender",
    "birth_year",  "club_name",    "declared_category_id", "pr_squat",
    "pr_bench",    "pr_deadlift",  "pr_total",           "accepted",
    "is_absent",   "lot_no",       "is_official",        "group_hint",
    "equipment",   "suomisport_sport_id", "suomisport_user_id", "suomisport_licence_status",
    "suomisport_licence_name", "suomisport_antidoping_status", "suomisport_antidoping_value",
    "suomisport_match_source", "suomisport_checked_at", "profile_image_filename"};

namespace {

// Works on any record with these eight members; Registrant and Competitor share it, so both write
// the block with the same names and order.
template <class S, class R>
void write_suomisport(S& s, const R& r) {
  s.field("suomisport_sport_id", r.suomisport_sport_id);
  s.field("suomisport_user_id", r.suomisport_user_id);
  s.field("suomisport_licence_status", r.suomisport_licence_status);
  s.field("suomisport_licence_name", r.suomisport_licence_name);
  s.field("suomisport_antidoping_status", r.suomisport_antidoping_status);
  s.field("suomisport_antidoping_value", r.suomisport_antidoping_value);
  s.field("suomisport_match_source", r.suomisport_match_source);
  s.field("suomisport_checked_at", r.suomisport_checked_at);
}

// Counterpart of write_suomisport: a field added to one must be added to the other. All eight are
// optional, so records stored without them still load.
template <class R>
void read_suomisport(const FieldReader& f, R& r) {
  f.text_into("suomisport_sport_id", r.suomisport_sport_id);
  f.text_into("suomisport_user_id", r.suomisport_user_id);
  f.text_into("suomisport_licence_status", r.suomisport_licence_status);
  f.text_into("suomisport_licence_name", r.suomisport_licence_name);
  f.text_into("suomisport_antidoping_status", r.suomisport_antidoping_status);
  f.text_into("suomisport_antidoping_value", r.suomisport_antidoping_value);
  f.text_into("suomisport_match_source", r.suomisport_match_source);
  f.text_into("suomisport_checked_at", r.suomisport_checked_at);
}

// The order of the calls is the order of the keys in the output and follows FIELD_NAMES. A new
// field has to go into the list, this writer and from_json: written but not listed, it would make
// a strict read of the record's own output throw.
template <class S>
void write_registrant(S& s, const Registrant& r) {
  s.begin_object(Registrant::FIELD_NAMES.size());
  s.field("id", r.id);
  s.field("first_name", r.first_name);
  s.field("last_name", r.last_name);
  s.field("gender", r.gender);
  s.field("birth_year", r.birth_year);
  s.field("club_name", r.club_name);
  s.field("declared_category_id", r.declared_category_id);
  s.field("pr_squat", r.pr_squat);
  s.field("pr_bench", r.pr_bench);
  s.field("pr_deadlift", r.pr_deadlift);
  s.field("pr_total", r.pr_total);
  s.field("accepted", r.accepted);
  s.field("is_absent", r.is_absent);
  s.field("lot_no", r.lot_no);
  s.field("is_official", r.is_official);
  s.field("group_hint", r.group_hint);
  s.field("equipment", r.equipment);
  write_suomisport(s, r);
  s.field("profile_image_filename", r.profile_image_filename);
  s.end_object();
}

}  // namespace

Json Registrant::to_json() const {
  DomSink s;
  write_registrant(s, *this);
  return s.take();
}

// Adds the record at the end of `out` and leaves what is already there, so a caller can build a
// longer document around it.
void Registrant::append_json(std::string& out) const {
  StringSink s(out);
  write_registrant(s, *this);
}


// The first seven fields must be present; the rest keep the defaults of Registrant when missing.
// Any RecordError leaves the caller without a record, never with a half-filled one.
Registrant Registrant::from_json(const Json& value, bool allow_unknown_keys) {
  FieldReader f(value, "Registrant", FIELD_NAMES, allow_unknown_keys);
  Registrant r;
  r.id = f.required_text("id");
  r.first_name = f.required_text("first_name");
  r.last_name = f.required_text("last_name");
  r.gender = f.required_text("gender");
  // The key must exist, but a value that is not a number does not stop the load: it becomes 0.
  r.birth_year = f.whole(f.required("birth_year"), 0);
  r.club_name = f.required_text("club_name");
  r.declared_category_id = f.required_text("declared_category_id");
  f.number_into("pr_squat", r.pr_squat);
  f.number_into("pr_bench", r.pr_bench);
  f.number_into("pr_deadlift", r.pr_deadlift);
  f.number_into("pr_total", r.pr_total);
  f.bool_into("accepted", r.accepted);
  f.bool_into("is_absent", r.is_absent);
  f.optional_whole_into("lot_no", r.lot_no);
  f.bool_into("is_official", r.is_official);
  f.optional_whole_into("group_hint", r.group_hint);
  // Taken as stored; the restriction to two known kinds of equipment is applied to competitors,
  // not here.
  f.text_into("equipment", r.equipment);
  read_suomisport(f, r);
  f.text_into("profile_image_filename", r.profile_image_filename);
  return r;
}

// ---------------------------------------------------------------------------
// Competitor

const std::array<std::string_view, 52> Competitor::DICT_KEYS{
    "id", "registration_id", "first_name", "last_name", "gender", "body_weight", "squat_start", "bench_start",
    "deadlift_start", "club_name", "category_id", "signature", "birth_year", "lot_no", "pr_squat", "pr_bench",
    "pr_deadlift", "pr_total", "is_official", "is_absent", "withdrawn", "bench_safety", "bench_blocks_cm",
    "bench_rack", "squat_rack", "squat_rack_mode", "bench_handoff", "attempts", "decisions", "skipped_attempts",
    "jury_marks", "best_squat", "best_bench", "best_deadlift", "equipment", "competition_mode",
    "result_participations", "mobile_device_id", "music_preferences", "suomisport_sport_id", "suomisport_user_id",
    "suomisport_licence_status", "suomisport_licence_name", "suomisport_antidoping_status",
    "suomisport_antidoping_value", "suomisport_match_source", "suomisport_checked_at", "profile_image_filename",
    "award_image_filename", "award_image_clip_id", "award_image_gl_points", "replay_clips"};

// Derived from DICT_KEYS so that the two lists cannot drift apart: 52 keys less the 3 computed
// best lifts give 49. When DICT_KEYS changes in length, the 49 must change with it, as the loop
// writes by index without a bounds check.
const std::array<std::string_view, 49> Competitor::FIELD_NAMES = [] {
  std::array<std::string_view, 49> out{};
  std::size_t n = 0;
  for (auto key : DICT_KEYS) {
    if (key != "best_squat" && key != "best_bench" && key != "best_deadlift") out[n++] = key;
  }
  return out;
}();

namespace {

// Computed values that to_dict adds. A strict read lets them pass but does not use them, so the
// output of to_dict can be read back and the bests are worked out again from attempts and lights.
constexpr std::array<std::string_view, 3> kBestKeys{"best_squat", "best_bench", "best_deadlift"};
constexpr std::array<std::string_view, 4> kCompetitionModes{"classic_pl", "equipped_pl", "classic_bp", "equipped_bp"};
constexpr std::array<std::string_view, 4> kRackModes{"normal", "both_in", "left_in", "right_in"};
constexpr std::array<std::int64_t, 5> kBenchBlocks{0, 5, 10, 15, 20};
constexpr std::size_t kMusicMaxChars = 160;

// An exact comparison: case and surrounding spaces matter.
template <std::size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// "The value (0 when empty) as a whole number, a decimal truncated; anything
// unconvertible or outside the block heights is 0."
std::int64_t normalized_bench_blocks(const Json& v) {
  std::optional<std::int64_t> n;
  if (!value_truthy(v)) {
    n = 0;
  } else if (v.is_boolean()) {
    // True becomes 1, which is not a block height, so it ends as 0 through the check below.
    n = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_integer()) {
    // is_number_integer is true for signed and unsigned JSON numbers alike; whole_from_json sorts
    // out the range.
    n = whole_from_json(v);
  } else if (v.is_number_float()) {
    n = truncate_double(v.get<double>());
  } else if (v.is_string()) {
    n = parse_int_text(v.get_ref<const std::string&>());  // "10.5" is not a whole number
  }
  // Nothing is rounded to the nearest height: 10 stays 10 and the decimal 10.9 was already cut to
  // 10, but 12 and 25 become 0.
  if (!n || std::find(kBenchBlocks.begin(), kBenchBlocks.end(), *n) == kBenchBlocks.end()) return 0;
  return *n;
}

// Does not fail: a missing value or one that is not an object gives the default preferences, and
// other keys inside the object are dropped.
MusicPreferences normalized_music(const Json* v) {
  MusicPreferences m;
  if (!v || !v->is_object()) return m;
  auto field = [&](std::string_view key) -> std::string {
    auto it = v->find(key);
    if (it == v->end() || !value_truthy(*it)) return {};
    // Trimmed before it is cut, so leading spaces do not use up the 160 characters.
    return cut_chars(trim_text(value_text(*it)), kMusicMaxChars);
  };
  m.general = field("general");
  m.squat = field("squat");
  m.bench = field("bench");
  m.deadlift = field("deadlift");
  return m;
}

// The given value when truthy, else the fallback, as text.
std::string text_or(const Json& entry, std::string_view key, std::string_view fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || !value_truthy(*it)) return std::string(fallback);
  return value_text(*it);
}

}  // namespace

// Starts as an empty array, since a default JSON value would be null while readers and writers of
// the clips work with a list.
Competitor::Competitor() : replay_clips(Json::array()) {}

// Cleans a stored list entry by entry and drops what it cannot use instead of throwing. Missing
// parts are filled from this competitor's equipment, category_id and club_name, so these must be
// final before the call.
std::vector<ResultParticipation> Competitor::normalized_participations(const Json& raw) const {
  std::vector<ResultParticipation> out;
  if (!raw.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : raw) {
    if (!entry.is_object()) continue;
    std::string discipline = ascii_lower(trim_text(text_or(entry, "discipline", "")));
    // The discipline has no fallback: an entry with a missing or other one is left out.
    if (discipline != "powerlifting" && discipline != "bench_only") continue;
    std::string id;
    if (auto it = entry.find("id"); it != entry.end() && value_truthy(*it)) {
      id = value_text(*it);
    } else {
      // Builds an id from the entry itself: scope "open" with discipline "bench_only" gives
      // "open_bench_only", and without a scope it is "result_bench_only".
      id = text_or(entry, "scope", "result") + "_" + discipline;
    }
    id = cut_chars(trim_text(id), 80);
    // Ids are compared after trimming and cutting, so two that share their first 80 characters
    // count as the same. The first entry wins and later ones are dropped.
    if (id.empty() || seen.count(id)) continue;
    seen.insert(id);
    ResultParticipation p;
    p.id = id;
    p.scope = cut_chars(trim_text(text_or(entry, "scope", "general")), 40);
    p.discipline = discipline;
    // An entry without its own equipment takes the competitor's, and "classic" when that is empty
    // too. Any other word than the two known ones becomes "classic" on the next line.
    std::string eq = ascii_lower(trim_text(text_or(entry, "equipment", equipment.empty() ? "classic" : equipment)));
    p.equipment = (eq == "classic" || eq == "equipped") ? eq : "classic";
    p.category_id = cut_chars(trim_text(text_or(entry, "category_id", category_id)), 120);
    p.district = cut_chars(trim_text(text_or(entry, "district", club_name)), 120);
    auto en = entry.find("enabled");
    // Only a stored boolean false switches the entry off. A missing key, null, 0 or the text
    // "false" leaves it enabled.
    p.enabled = !(en != entry.end() && en->is_boolean() && !en->get<bool>());
    out.push_back(std::move(p));
  }
  return out;
}

// The heaviest weight among the attempts whose lights decision_row_good accepts, or 0.0 when there
// is none. With 100 good, 110 not good and 105 good the result is 105: the order of the attempts
// plays no part.
double Competitor::best_lift(Lift lift) const {
  double best = 0.0;
  const auto& rows = decisions[lift_index(lift)];
  const auto& weights = attempts[lift_index(lift)];
  for (std::size_t i = 0; i < 3; ++i) {
    if (!decision_row_good(rows[i])) continue;
    // A good row without a stored weight counts as 0 and so cannot raise the best.
    double w = weights[i] ? weights[i]->value() : 0.0;
    best = std::max(best, w);
  }
  return best;
}

// Attempts are numbered from 1 to 3; any other number changes nothing and is not reported. An
// empty weight clears the attempt.
void Competitor::set_attempt_weight(Lift lift, int attempt, std::optional<double> weight) {
  if (attempt < 1 || attempt > 3) return;
  attempts[lift_index(lift)][attempt - 1] = weight ? std::optional<Number>(Number(*weight)) : std::nullopt;
  // Lights belong to the weight they were given for, so they are reset even when the new weight
  // equals the old one. Skipped flags and jury marks are not touched.
  decisions[lift_index(lift)][attempt - 1] = DecisionRow{};
}

namespace {

template <class S>
void write_music(S& s, const MusicPreferences& m) {
  s.begin_object(4);
  s.field("general", m.general);
  s.field("squat", m.squat);
  s.field("bench", m.bench);
  s.field("deadlift", m.deadlift);
  s.end_object();
}

template <class S>
void write_participation(S& s, const ResultParticipation& p) {
  s.begin_object(7);
  s.field("id", p.id);
  s.field("scope", p.scope);
  s.field("discipline", p.discipline);
  s.field("equipment", p.equipment);
  s.field("category_id", p.category_id);
  s.field("district", p.district);
  s.field("enabled", p.enabled);
  s.end_object();
}

// Always three elements; a light not given is written as null, so positions keep their meaning.
template <class S>
void write_light_row(S& s, const DecisionRow& row) {
  s.begin_array(3);
  for (const auto& light : row) s.value(light);
  s.end_array();
}

// Writes an object with one array of three cells for each lift, in the order of LIFTS. Empty cells
// stay in place as null, because readers find an attempt by its position.
template <class S, class T>
void write_lift_table_value(S& s, const LiftTable<T>& table) {
  s.begin_object(3);
  for (Lift lift : LIFTS) {
    s.key(lift_key(lift));
    s.begin_array(3);
    for (const auto& cell : table[lift_index(lift)]) {
      // Decision cells are themselves rows of three lights and go one array deeper. The choice is
      // made at compile time, so one template serves all four tables.
      if constexpr (std::is_same_v<T, DecisionRow>) {
        write_light_row(s, cell);
      } else {
        s.value(cell);
      }
    }
    s.end_array();
  }
  s.end_object();
}

template <class S, class T>
void write_lift_table(S& s, std::string_view key, const LiftTable<T>& table) {
  s.key(key);
  write_lift_table_value(s, table);
}

// One layout for both forms of a competitor: `with_best` adds the three best lifts after the jury
// marks, and everything else is the same. The order of the calls follows DICT_KEYS, and as with
// registrants a new field needs the key list, this writer and from_json.
template <class S>
void write_competitor(S& s, const Competitor& c, bool with_best) {
  s.begin_object(with_best ? Competitor::DICT_KEYS.size() : Competitor::FIELD_NAMES.size());
  s.field("id", c.id);
  s.field("registration_id", c.registration_id);
  s.field("first_name", c.first_name);
  s.field("last_name", c.last_name);
  s.field("gender", c.gender);
  s.field("body_weight", c.body_weight);
  s.field("squat_start", c.squat_start);
  s.field("bench_start", c.bench_start);
  s.field("deadlift_start", c.deadlift_start);
  s.field("club_name", c.club_name);
  s.field("category_id", c.category_id);
  s.field("signature", c.signature);
  s.field("birth_year", c.birth_year);
  s.field("lot_no", c.lot_no);
  s.field("pr_squat", c.pr_squat);
  s.field("pr_bench", c.pr_bench);
  s.field("pr_deadlift", c.pr_deadlift);
  s.field("pr_total", c.pr_total);
  s.field("is_official", c.is_official);
  s.field("is_absent", c.is_absent);
  s.field("withdrawn", c.withdrawn);
  s.field("bench_safety", c.bench_safety);
  s.field("bench_blocks_cm", c.bench_blocks_cm);
  s.field("bench_rack", c.bench_rack);
  s.field("squat_rack", c.squat_rack);
  s.field("squat_rack_mode", c.squat_rack_mode);
  s.field("bench_handoff", c.bench_handoff);
  write_lift_table(s, "attempts", c.attempts);
  write_lift_table(s, "decisions", c.decisions);
  write_lift_table(s, "skipped_attempts", c.skipped_attempts);
  write_lift_table(s, "jury_marks", c.jury_marks);
  // Worked out at the moment of writing, so they follow any change of weights or lights without
  // being stored.
  if (with_best) {
    s.field("best_squat", c.best_lift(Lift::squat));
    s.field("best_bench", c.best_lift(Lift::bench));
    s.field("best_deadlift", c.best_lift(Lift::deadlift));
  }
  s.field("equipment", c.equipment);
  s.field("competition_mode", c.competition_mode);
  s.key("result_participations");
  s.begin_array(c.result_participations.size());
  for (const auto& p : c.result_participations) write_participation(s, p);
  s.end_array();
  s.field("mobile_device_id", c.mobile_device_id);
  s.key("music_preferences");
  write_music(s, c.music_preferences);
  write_suomisport(s, c);
  s.field("profile_image_filename", c.profile_image_filename);
  s.field("award_image_filename", c.award_image_filename);
  s.field("award_image_clip_id", c.award_image_clip_id);
  s.field("award_image_gl_points", c.award_image_gl_points);
  s.key("replay_clips");
  // The output holds an array here whatever the member holds; something else is replaced by an
  // empty list.
  if (c.replay_clips.get().is_array()) {
    s.value(c.replay_clips.get());
  } else {
    s.begin_array(0);
    s.end_array();
  }
  s.end_object();
}

}  // namespace

Json MusicPreferences::to_json() const {
  DomSink s;
  write_music(s, *this);
  return s.take();
}

Json ResultParticipation::to_json() const {
  DomSink s;
  write_participation(s, *this);
  return s.take();
}

// Carries the computed best lifts; to_json below leaves them out, as they can be derived from the
// rest.
Json Competitor::to_dict() const {
  DomSink s;
  write_competitor(s, *this, true);
  return s.take();
}

Json Competitor::attempts_json() const {
  DomSink s;
  write_lift_table_value(s, attempts);
  return s.take();
}

Json Competitor::decisions_json() const {
  DomSink s;
  write_lift_table_value(s, decisions);
  return s.take();
}

Json Competitor::to_json() const {
  DomSink s;
  write_competitor(s, *this, false);
  return s.take();
}

void Competitor::append_json(std::string& out, bool with_best) const {
  StringSink s(out);
  write_competitor(s, *this, with_best);
}

// Reads in two stages: first the fields as stored, then the limits on what they may hold. Missing
// required fields and unusable numbers throw, while unknown modes, odd table shapes and bad
// participations are replaced or dropped.
Competitor Competitor::from_json(const Json& value, bool allow_unknown_keys) {
  FieldReader f(value, "Competitor", FIELD_NAMES, allow_unknown_keys, kBestKeys);
  Competitor c;
  c.id = f.required_text("id");
  c.first_name = f.required_text("first_name");
  c.last_name = f.required_text("last_name");
  c.gender = f.required_text("gender");
  c.body_weight = f.required_number("body_weight");
  c.squat_start = f.required_number("squat_start");
  c.bench_start = f.required_number("bench_start");
  c.deadlift_start = f.required_number("deadlift_start");
  c.club_name = f.required_text("club_name");
  c.category_id = f.required_text("category_id");
  f.text_into("signature", c.signature);
  f.optional_whole_into("birth_year", c.birth_year);
  f.optional_whole_into("lot_no", c.lot_no);
  f.number_into("pr_squat", c.pr_squat);
  f.number_into("pr_bench", c.pr_bench);
  f.number_into("pr_deadlift", c.pr_deadlift);
  f.number_into("pr_total", c.pr_total);
  f.bool_into("is_official", c.is_official);
  f.bool_into("is_absent", c.is_absent);
  f.bool_into("withdrawn", c.withdrawn);
  f.optional_whole_into("squat_rack", c.squat_rack);
  f.text_into("squat_rack_mode", c.squat_rack_mode);
  f.optional_whole_into("bench_rack", c.bench_rack);
  f.optional_whole_into("bench_safety", c.bench_safety);
  if (const Json* v = f.find("bench_blocks_cm")) c.bench_blocks_cm = normalized_bench_blocks(*v);
  f.bool_into("bench_handoff", c.bench_handoff);
  f.optional_text_into("registration_id", c.registration_id);
  f.text_into("equipment", c.equipment);
  f.text_into("mobile_device_id", c.mobile_device_id);
  read_suomisport(f, c);
  f.text_into("profile_image_filename", c.profile_image_filename);
  f.text_into("award_image_filename", c.award_image_filename);
  f.text_into("award_image_clip_id", c.award_image_clip_id);
  f.number_into("award_image_gl_points", c.award_image_gl_points);
  // Anything but an array is passed over, which leaves the empty list from the constructor.
  if (const Json* v = f.find("replay_clips"); v && v->is_array()) c.replay_clips = *v;
  f.text_into("competition_mode", c.competition_mode);

  // Attempts, lights and jury marks are taken as stored, into the fixed shape.
  const Json* attempts = f.find("attempts");
  const Json* decisions = f.find("decisions");
  const Json* jury = f.find("jury_marks");
  // The three tables are read independently of each other, so lights can be present for an attempt
  // without a weight. Missing lifts and short lists leave the remaining cells empty, and entries
  // after the third are ignored.
  for (Lift lift : LIFTS) {
    const std::size_t li = lift_index(lift);
    if (const Json* list = attempts ? lift_entry(*attempts, lift) : nullptr; list && list->is_array()) {
      // Unlike the required numbers above, a weight that cannot be read becomes an empty attempt
      // instead of an error.
      for (std::size_t i = 0; i < 3 && i < list->size(); ++i) c.attempts[li][i] = number_from_json((*list)[i]);
    }
    if (const Json* rows = decisions ? lift_entry(*decisions, lift) : nullptr; rows && rows->is_array()) {
      for (std::size_t i = 0; i < 3 && i < rows->size(); ++i) {
        const Json& row = (*rows)[i];
        // A damaged row costs only its own lights; the rows after it keep their positions.
        if (!row.is_array()) continue;
        for (std::size_t s = 0; s < 3 && s < row.size(); ++s) c.decisions[li][i][s] = light_from_json(row[s]);
      }
    }
    if (const Json* marks = jury ? lift_entry(*jury, lift) : nullptr; marks && marks->is_array()) {
      for (std::size_t i = 0; i < 3 && i < marks->size(); ++i) c.jury_marks[li][i] = light_from_json((*marks)[i]);
    }
  }

  // Normalisation, in this order.
  if (c.equipment != "classic" && c.equipment != "equipped") c.equipment = "classic";
  // An unknown mode falls back to the first of the list, compared exactly, so "Classic_PL" also
  // becomes "classic_pl".
  if (!one_of(c.competition_mode, kCompetitionModes)) c.competition_mode = "classic_pl";
  if (!one_of(c.squat_rack_mode, kRackModes)) c.squat_rack_mode = "normal";
  // bench_blocks_cm, bench_handoff and withdrawn were read normalised above.
  if (const Json* skipped = f.find("skipped_attempts"); skipped && skipped->is_object()) {
    for (Lift lift : LIFTS) {
      const Json* list = lift_entry(*skipped, lift);
      if (!list || !list->is_array()) continue;
      // Each flag is read by truthiness; cells that the stored list does not reach keep their
      // default.
      for (std::size_t i = 0; i < 3 && i < list->size(); ++i) c.skipped_attempts[lift_index(lift)][i] = value_truthy((*list)[i]);
    }
  }
  c.music_preferences = normalized_music(f.find("music_preferences"));
  // Has to stay after the equipment, category and club are settled, since entries inherit them. A
  // stored equipment "raw" is already "classic" by now, and a participation without its own gets
  // that value.
  if (const Json* parts = f.find("result_participations")) c.result_participations = c.normalized_participations(*parts);
  return c;
}

// ---------------------------------------------------------------------------
// Group

namespace {
constexpr std::array<std::string_view, 5> kGroupFields{"id", "name", "max_size", "discipline", "competitors"};
}

namespace {
// Members are written as a plain list of ids in the group's own order, which reading preserves.
template <class S>
void write_group(S& s, const Group& g) {
  s.begin_object(5);
  s.field("id", g.id);
  s.field("name", g.name);
  s.field("max_size", g.max_size);
  s.field("discipline", g.discipline);
  s.key("competitors");
  s.begin_array(g.competitors.size());
  for (const auto& id : g.competitors) s.value(id);
  s.end_array();
  s.end_object();
}
}  // namespace

Json Group::to_json() const {
  DomSink s;
  write_group(s, *this);
  return s.take();
}

void Group::append_json(std::string& out) const {
  StringSink s(out);
  write_group(s, *this);
}

// A group has no computed values, so both forms are the same.
Json Group::to_dict() const { return to_json(); }

Group Group::from_json(const Json& value, bool allow_unknown_keys) {
  FieldReader f(value, "Group", kGroupFields, allow_unknown_keys);
  Group g;
  g.id = f.required_text("id");
  g.name = f.required_text("name");
  const Json& size = f.required("max_size");
  auto n = whole_from_json(size);
  // A size that cannot be read stops the load, in contrast to a registrant's birth year, which
  // falls back to 0.
  if (!n) throw RecordError("Group: field max_size is not a whole number");
  g.max_size = *n;
  g.discipline = f.required_text("discipline");
  if (const Json* members = f.find("competitors")) {
    // A missing or null list means a group without members; any other kind of value is an error.
    if (!members->is_array() && !members->is_null()) throw RecordError("Group: field competitors is not a list");
    if (members->is_array()) {
      for (const auto& m : *members) {
        // Ids stored as numbers become text, so 7 is kept as "7". Entries of other kinds are
        // skipped without an error, and repeated ids are kept.
        if (m.is_string() || m.is_number()) g.competitors.push_back(value_text(m));
      }
    }
  }
  return g;
}

// ---------------------------------------------------------------------------
// JudgeInfo

const std::array<std::string_view, 26> JudgeInfo::FIELD_NAMES{
    "id", "name", "club", "level", "judge_number", "username", "device_id", "notes", "active", "vn", "pp", "pun",
    "total", "current_card_ok", "next_card_ok", "current_points_raw", "international_card_date",
    "international_upgrade_date", "historic_vn", "historic_pp", "historic_total", "recent_vn", "recent_pp",
    "recent_total", "reference_imported_at", "reference_source"};

namespace {
// Follows the order of JudgeInfo::FIELD_NAMES, whose size also gives the capacity. A field added
// here must be listed there, or strict reading refuses the judges written with it.
template <class S>
void write_judge(S& s, const JudgeInfo& j) {
  s.begin_object(JudgeInfo::FIELD_NAMES.size());
  s.field("id", j.id);
  s.field("name", j.name);
  s.field("club", j.club);
  s.field("level", j.level);
  s.field("judge_number", j.judge_number);
  s.field("username", j.username);
  s.field("device_id", j.device_id);
  s.field("notes", j.notes);
  s.field("active", j.active);
  s.field("vn", j.vn);
  s.field("pp", j.pp);
  s.field("pun", j.pun);
  s.field("total", j.total);
  s.field("current_card_ok", j.current_card_ok);
  s.field("next_card_ok", j.next_card_ok);
  s.field("current_points_raw", j.current_points_raw);
  s.field("international_card_date", j.international_card_date);
  s.field("international_upgrade_date", j.international_upgrade_date);
  s.field("historic_vn", j.historic_vn);
  s.field("historic_pp", j.historic_pp);
  s.field("historic_total", j.historic_total);
  s.field("recent_vn", j.recent_vn);
  s.field("recent_pp", j.recent_pp);
  s.field("recent_total", j.recent_total);
  s.field("reference_imported_at", j.reference_imported_at);
  s.field("reference_source", j.reference_source);
  s.end_object();
}
}  // namespace

Json JudgeInfo::to_json() const {
  DomSink s;
  write_judge(s, *this);
  return s.take();
}

void JudgeInfo::append_json(std::string& out) const {
  StringSink s(out);
  write_judge(s, *this);
}

// The id, name, club and level must be present; the remaining fields keep the defaults of
// JudgeInfo when missing.
JudgeInfo JudgeInfo::from_json(const Json& value, bool allow_unknown_keys) {
  FieldReader f(value, "JudgeInfo", FIELD_NAMES, allow_unknown_keys);
  JudgeInfo j;
  // The id may be stored as a number or as text, so "12" gives 12. There is no fallback: an id
  // that cannot be read throws.
  auto id = whole_from_json(f.required("id"));
  if (!id) throw RecordError("JudgeInfo: field id is not a whole number");
  j.id = *id;
  j.name = f.required_text("name");
  j.club = f.required_text("club");
  j.level = f.required_text("level");
  f.text_into("judge_number", j.judge_number);
  f.text_into("username", j.username);
  f.text_into("device_id", j.device_id);
  f.text_into("notes", j.notes);
  f.bool_into("active", j.active);
  // These four keep decimals and throw on an unusable value, while null reads as 0.0.
  f.number_into("vn", j.vn);
  f.number_into("pp", j.pp);
  f.number_into("pun", j.pun);
  f.number_into("total", j.total);
  f.bool_into("current_card_ok", j.current_card_ok);
  f.bool_into("next_card_ok", j.next_card_ok);
  f.text_into("current_points_raw", j.current_points_raw);
  f.text_into("international_card_date", j.international_card_date);
  f.text_into("international_upgrade_date", j.international_upgrade_date);
  // The historic and recent counts are whole numbers: 3.9 is cut to 3, and null or an unreadable
  // value becomes 0 without an error.
  f.whole_into("historic_vn", j.historic_vn);
  f.whole_into("historic_pp", j.historic_pp);
  f.whole_into("historic_total", j.historic_total);
  f.whole_into("recent_vn", j.recent_vn);
  f.whole_into("recent_pp", j.recent_pp);
  f.whole_into("recent_total", j.recent_total);
  f.text_into("reference_imported_at", j.reference_imported_at);
  f.text_into("reference_source", j.reference_source);
  return j;
}

}  // namespace core
