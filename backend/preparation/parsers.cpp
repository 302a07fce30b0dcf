/*
 * Turns loosely typed JSON field values into checked numbers, competition mode keys and club
 * names. The two parse functions reduce the value to trimmed text and throw ValidationError with
 * the field label in front, while the two from_json readers answer nullopt and leave the refusal
 * to the caller. Whole numbers in text go through one strict digit reader. Club names are resolved
 * through the register, with a per-thread cache when a ClubNameBatch is alive.
 */
#include "preparation/parsers.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/store/error_log.hpp"
#include "reference/club_registry.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

namespace {

// Decimal digits with an optional sign; nullopt on anything else or overflow.
std::optional<std::int64_t> parse_whole_text(std::string_view text) {
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars would itself take a minus, so without this check "+-5" would pass as -5.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The magnitude is at most INT64_MAX, so the negation cannot overflow; the text of INT64_MIN is
  // refused as out of range.
  return negative ? -value : value;
}

std::string label_text(std::string_view label, std::string_view rest) {
  std::string out(label);
  out += rest;
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_optional_positive_int(const Json& raw, std::string_view field_label,
                                                        bool required) {
  const std::string text = core::trim_text(core::value_text(raw));
  if (text.empty()) {
    if (required) throw ValidationError(label_text(field_label, " ei voi olla tyhjä."));
    return std::nullopt;
  }
  const auto value = parse_whole_text(text);
  if (!value) throw ValidationError(label_text(field_label, " ei ole kelvollinen numero."));
  if (*value <= 0) throw ValidationError(label_text(field_label, " on oltava positiivinen kokonaisluku."));
  return value;
}

std::int64_t parse_bench_blocks_cm(const Json& raw, std::string_view field_label) {
  const std::string text = core::trim_text(core::value_text(raw));
  if (text.empty()) return 0;
  const auto value = parse_whole_text(text);
  if (!value) throw ValidationError(label_text(field_label, " ei ole kelvollinen kokonaisluku."));
  // Signed text is compared by value: "+5" gives 5, while "-5" is a whole number and so gets the
  // message listing the choices.
  switch (*value) {
    case 0: case 5: case 10: case 15: case 20:
      return *value;
    default:
      throw ValidationError(label_text(field_label, " voi olla vain 0, 5, 10, 15 tai 20 cm."));
  }
}

std::string competition_mode_from_context(std::string_view category_id, std::string_view equipment) {
  // The category id is neither trimmed nor lower-cased, unlike the equipment: "X_BP" with "
  // Equipped " gives "equipped_bp", but "X_bp" gives "equipped_pl".
  const bool bench_only = category_id.ends_with("_BP");
  std::string kind = core::ascii_lower(core::trim_text(equipment));
  if (kind.empty()) kind = "classic";
  const bool equipped = kind == "equipped";
  return std::string(equipped ? "equipped" : "classic") + (bench_only ? "_bp" : "_pl");
}

std::string normalized_equipment(const Json& raw) {
  return core::ascii_lower(core::trim_text(core::value_text(raw))) == "equipped" ? "equipped" : "classic";
}

std::optional<std::int64_t> whole_number_from_json(const Json& raw, bool truncate_decimals) {
  switch (raw.type()) {
    case Json::value_t::number_integer:
      return raw.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = raw.get<std::uint64_t>();
      // A larger value would not fit the signed result.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      if (!truncate_decimals) return std::nullopt;
      const double d = raw.get<double>();
      // The bounds lie just inside the int64 range (about 9.22e18), since casting a double beyond
      // it is undefined; -2.7 becomes -2.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Json::value_t::string:
      return parse_whole_text(core::trim_text(raw.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

std::optional<double> decimal_from_json(const Json& raw) {
  // Keeps null, booleans, arrays and objects away from the number reader.
  if (!raw.is_number() && !raw.is_string()) return std::nullopt;
  const auto number = core::number_from_json(raw);
  if (!number || !std::isfinite(number->value())) return std::nullopt;
  return number->value();
}

namespace {
// Innermost living batch of this thread, or null; batches on other threads are not seen.
thread_local ClubNameBatch* current_club_name_batch = nullptr;
}  // namespace

// Batches nest as a stack: the inner one starts with an empty cache and hands back to the outer
// when destroyed, so they must end in reverse order on the thread that made them.
ClubNameBatch::ClubNameBatch() : outer_(current_club_name_batch) { current_club_name_batch = this; }
ClubNameBatch::~ClubNameBatch() { current_club_name_batch = outer_; }

std::string normalize_club_name(const Json& value) {
  std::string typed = core::collapse_whitespace(core::value_text(value));
  // Without a data folder (no server loaded) there is no register to ask.
  if (typed.empty() || core::paths().DATA_DIR.empty()) return typed;
  ClubNameBatch* batch = current_club_name_batch;
  if (batch != nullptr) {
    // The key is the text after white space is collapsed but with its case kept, so two spellings
    // of one club cost a look-up each.
    auto found = batch->resolved_.find(typed);
    if (found != batch->resolved_.end()) return found->second;
  }
  std::string resolved;
  try {
    resolved = reference::normalize_club_name(Json(typed));
  } catch (const std::exception& error) {
    // The register is a look-up aid: an unreadable database must not refuse
    // an entry, so the name stays as typed and the fault goes to the log.
    core::append_runtime_error_log(error);
    resolved = typed;
  }
  // A failed look-up is stored too, so within a batch the same text is neither retried nor logged
  // again.
  if (batch != nullptr) batch->resolved_.emplace(std::move(typed), resolved);
  return resolved;
}

}  // namespace preparation
