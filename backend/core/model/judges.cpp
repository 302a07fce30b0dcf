/*
 * Rebuilds the refereeing sections of a stored state and offers two text helpers, one for
 * comparable name keys and one for ISO timestamps. The section readers drop entries that do not
 * fit and return an empty result for a section of the wrong kind. The timestamp parser moves a
 * cursor over the trimmed text, reads date, clock and offset in that order, and accepts the text
 * only when nothing is left over.
 */
#include "core/model/judges.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace core {

using Json = nlohmann::ordered_json;

JudgeTable judges_from_state(const Json& section) {
  JudgeTable out;
  if (!section.is_array()) return out;
  for (const auto& entry : section) {
    if (!entry.is_object()) continue;
    // The try block sits inside the loop so that one bad entry costs only itself; exceptions other
    // than RecordError still reach the caller.
    try {
      JudgeInfo judge = JudgeInfo::from_json(entry);
      out.insert_or_assign(judge.id, std::move(judge));
    } catch (const RecordError&) {
      // An entry that is no judge record is left out of the register.
    }
  }
  return out;
}

JsonList judge_assignments_from_state(const Json& section) {
  JsonList out;
  if (!section.is_array()) return out;
  for (const auto& entry : section) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // The trimmed id is used for the test alone; the entry is copied with its id as stored.
    if (id == entry.end() || !value_truthy(*id) || trim_text(value_text(*id)).empty()) continue;
    out.push_back(entry);
  }
  return out;
}

JsonTable companion_jury_reviews_from_state(const Json& section) {
  JsonTable out;
  if (!section.is_object()) return out;
  for (const auto& [key, review] : section.items()) {
    if (review.is_object()) out.insert_or_assign(key, review);
  }
  return out;
}

// Texts that differ only in case or spacing share a key: " Team  ONE " and "team one" both give
// "team one".
std::string normalize_name_key_text(std::string_view text) { return casefold_text(collapse_whitespace(text)); }

std::string normalize_name_key(const Json& value) { return normalize_name_key_text(value_text(value)); }

// ---------------------------------------------------------------------------
// ISO 8601 reading

namespace {

// Reads left to right; a failed take or digits call leaves the position unchanged, so the caller
// can try another form. It holds a view, so the text must outlive it.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(int n) {
    // The length is checked before any character is read, and the position moves only after all n
    // digits have passed.
    if (i_ + static_cast<std::size_t>(n) > s_.size()) return std::nullopt;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(n);
    return v;
  }
  bool digit_next() const { return !done() && std::isdigit(static_cast<unsigned char>(s_[i_])); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// [HH[:MM[:SS[.ffffff]]]] or the basic HH[MM[SS[.ffffff]]]; nullopt when malformed.
std::optional<microseconds> read_clock(Cursor& c, bool allow_fraction) {
  auto hh = c.digits(2);
  if (!hh || *hh > 23) return std::nullopt;
  microseconds t = hours(*hh);
  // The character after the hours fixes the form for the whole clock. "10:3005" is read as 10:30
  // and leaves "05", which the caller then refuses as leftover.
  const bool extended = c.peek() == ':';
  auto part = [&](int max) -> std::optional<int> {
    if (extended && !c.take(':')) return std::nullopt;
    auto v = c.digits(2);
    if (!v || *v > max) return std::nullopt;
    return v;
  };
  if (extended ? c.peek() == ':' : c.digit_next()) {
    auto mm = part(59);
    if (!mm) return std::nullopt;
    t += minutes(*mm);
    if (extended ? c.peek() == ':' : c.digit_next()) {
      // The limit of 59 refuses a leap second written as 60.
      auto ss = part(59);
      if (!ss) return std::nullopt;
      t += seconds(*ss);
      if (allow_fraction && (c.peek() == '.' || c.peek() == ',')) {
        c.take(c.peek());
        int count = 0;
        std::int64_t frac = 0;
        while (c.digit_next()) {
          auto d = c.digits(1);
          // Digits after the sixth are consumed but dropped, so the fraction is cut and not
          // rounded.
          if (count < 6) frac = frac * 10 + *d;
          ++count;
        }
        if (count == 0) return std::nullopt;
        // Pads to microseconds: ".25" is read as 25 with two digits, and four more steps make it
        // 250000.
        for (int k = count; k < 6; ++k) frac *= 10;
        t += microseconds(frac);
      }
    }
  }
  return t;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_iso_timestamp_text(std::string_view raw) {
  const std::string text = trim_text(raw);
  if (text.empty()) return std::nullopt;
  Cursor c(text);

  auto year = c.digits(4);
  if (!year) return std::nullopt;
  const bool extended_date = c.take('-');
  auto month = c.digits(2);
  // A first dash demands the second: "2025-03-01" and "20250301" pass, "2025-0301" does not.
  if (!month || (extended_date && !c.take('-'))) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the calendar lacks, such as 30 February or month 13.
  if (!date.ok()) return std::nullopt;

  microseconds clock{0};
  microseconds offset{0};
  if (!c.done()) {
    if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
    auto t = read_clock(c, true);
    if (!t) return std::nullopt;
    clock = *t;
    if (c.take('Z') || c.take('z')) {
      // UTC
    } else if (c.peek() == '+' || c.peek() == '-') {
      const bool negative = c.peek() == '-';
      c.take(c.peek());
      auto o = read_clock(c, true);
      if (!o) return std::nullopt;
      offset = negative ? -*o : *o;
    }
    if (!c.done()) return std::nullopt;
  }

  const auto day_point = std::chrono::sys_days(date);
  // The offset is subtracted to reach UTC: 10:00:05+02:00 becomes 08:00:05. A bare date has zero
  // for both and means midnight UTC.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day_point + clock - offset);
}

std::optional<std::chrono::system_clock::time_point> parse_iso_timestamp(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_iso_timestamp_text(value.get_ref<const std::string&>());
}

}  // namespace core
