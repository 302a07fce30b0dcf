// The shared field readers: lots and other positive whole numbers, bench foot
// blocks, the competition mode and club-name clean-up.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "preparation/parsers.hpp"

namespace preparation_parsers_test {

using Json = nlohmann::ordered_json;
using preparation::ValidationError;

// The refusal text of a call, or "" when it was accepted.
template <class F>
std::string refusal(F&& call) {
  // Catches ValidationError alone, so an exception of another type escapes the helper and fails
  // the calling test instead of passing as a refusal.
  try {
    call();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(ParsersTest, OptionalPositiveInt) {
  struct Case {
    Json raw;
    bool required;
    std::optional<std::int64_t> value;
    std::string error;
  };
  // Blank text and null give no value unless the field is required, when they are refused. A
  // fraction form is refused even when it is whole, both as the text "12.0" and as the number
  // 12.0, and true is not read as 1. The twenty nines exceed the int64 maximum of
  // 9223372036854775807 and count as an invalid number, not as a positive one.
  const Case cases[] = {
      {"12", false, 12, ""},
      {" 7 ", false, 7, ""},
      {"+4", false, 4, ""},
      {5, false, 5, ""},
      {"", false, std::nullopt, ""},
      {nullptr, false, std::nullopt, ""},
      {"  ", true, std::nullopt, "LOT-numero ei voi olla tyhjä."},
      {"12.0", false, std::nullopt, "LOT-numero ei ole kelvollinen numero."},
      {12.0, false, std::nullopt, "LOT-numero ei ole kelvollinen numero."},
      {"abc", false, std::nullopt, "LOT-numero ei ole kelvollinen numero."},
      {true, false, std::nullopt, "LOT-numero ei ole kelvollinen numero."},
      {"99999999999999999999", false, std::nullopt, "LOT-numero ei ole kelvollinen numero."},
      {0, false, std::nullopt, "LOT-numero on oltava positiivinen kokonaisluku."},
      {"-3", false, std::nullopt, "LOT-numero on oltava positiivinen kokonaisluku."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    std::optional<std::int64_t> got;
    // The assignment happens only if the call returns, so got stays empty after a refusal. The
    // value is therefore compared only for accepted rows.
    EXPECT_EQ(refusal([&] { got = preparation::parse_optional_positive_int(c.raw, "LOT-numero", c.required); }),
              c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(ParsersTest, BenchBlocks) {
  // Empty text and null both mean no blocks, which is 0 and not an error.
  EXPECT_EQ(preparation::parse_bench_blocks_cm(""), 0);
  EXPECT_EQ(preparation::parse_bench_blocks_cm(nullptr), 0);
  EXPECT_EQ(preparation::parse_bench_blocks_cm("15"), 15);
  EXPECT_EQ(preparation::parse_bench_blocks_cm(20), 20);
  EXPECT_EQ(refusal([] { preparation::parse_bench_blocks_cm("12"); }),
            "Jalkakorokkeet voi olla vain 0, 5, 10, 15 tai 20 cm.");
  EXPECT_EQ(refusal([] { preparation::parse_bench_blocks_cm("x"); }), "Jalkakorokkeet ei ole kelvollinen kokonaisluku.");
  // The optional second argument replaces the field label that starts the message. The text "5.0"
  // fails as a non-integer before the list of allowed heights matters, although 5 is on it.
  EXPECT_EQ(refusal([] { preparation::parse_bench_blocks_cm("5.0", "Korokkeet"); }),
            "Korokkeet ei ole kelvollinen kokonaisluku.");
}

TEST(ParsersTest, CompetitionModeFromContext) {
  // The equipment text is trimmed and compared without case, while the category part is
  // case-sensitive: BP in capitals selects bench press and bp falls back to pl. Empty or unknown
  // equipment gives classic.
  EXPECT_EQ(preparation::competition_mode_from_context("M_Miehet_93_BP", " Equipped"), "equipped_bp");
  EXPECT_EQ(preparation::competition_mode_from_context("M_Miehet_93_bp", "equipped"), "equipped_pl");
  EXPECT_EQ(preparation::competition_mode_from_context("M_Miehet_93_BP", ""), "classic_bp");
  EXPECT_EQ(preparation::competition_mode_from_context("", "raw"), "classic_pl");
}

TEST(ParsersTest, NumbersAndClubNames) {
  // A JSON number is cut towards zero, so 1990.7 gives 1990 and not 1991, whereas text must
  // already be a whole number.
  EXPECT_EQ(preparation::whole_number_from_json(1990.7), 1990);
  EXPECT_EQ(preparation::whole_number_from_json(" 1990 "), 1990);
  EXPECT_EQ(preparation::whole_number_from_json("1990.0"), std::nullopt);
  EXPECT_EQ(preparation::whole_number_from_json(nullptr), std::nullopt);
  EXPECT_EQ(preparation::whole_number_from_json(false), std::nullopt);
  EXPECT_EQ(preparation::decimal_from_json("102,5"), 102.5);
  EXPECT_EQ(preparation::decimal_from_json(100), 100.0);
  // Common number parsers accept "nan" and "inf" as floating-point text, so these cases pin that
  // only finite values come through.
  EXPECT_EQ(preparation::decimal_from_json("nan"), std::nullopt);
  EXPECT_EQ(preparation::decimal_from_json("inf"), std::nullopt);
  EXPECT_EQ(preparation::decimal_from_json(nullptr), std::nullopt);
  // The bytes C2 A0 are a no-break space in UTF-8, and a run of them collapses to one plain space
  // just as tabs do. The hex escape ends at the V because V is not a hex digit; a letter from A to
  // F there would be swallowed into the escape.
  EXPECT_EQ(preparation::normalize_club_name("  Voima\xC2\xA0\xC2\xA0Veikot \t ry "), "Voima Veikot ry");
  EXPECT_EQ(preparation::normalize_club_name(nullptr), "");
}

}  // namespace preparation_parsers_test
