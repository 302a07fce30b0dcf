// Compact class labels from ids, compact and long texts and records, and the
// literal parts of an internal id.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "rules/category_display.hpp"

namespace rules_category_display_test {

using json = nlohmann::ordered_json;
using rules::compact_category;

// Turns ids, labels, free text and JSON records into a short class label: the weight, then the age
// class, or N or M for an open class. Input that is no class is not an error: text comes back
// untouched, a record falls back to its id or name, and other JSON values give an empty string.
// parse_category works apart from this and only splits an id, so it keeps 999 and Miehet as
// written.
TEST(CompactCategory, TextsGiveTheirLabelOrComeBackUnchanged) {
  struct Case {
    const char* input;
    const char* label;
  };
  // Weight 999 marks the top class without an upper limit, and the sex decides the number shown:
  // 120+ for men, 84+ for women. A decimal point becomes a comma. Outer spaces are dropped only
  // when a class was recognised.
  const Case cases[] = {
      {"N_Naiset_63_PL", "63N"},
      {"M_M14_53_PL", "53M14"},
      {"N_N40_84_PL", "84N40"},
      {"M_Miehet_999_PL", "120+M"},
      {"N_N50_999_BP", "84+N50"},
      {"N_Naiset_52.5_PL", "52,5N"},
      {"M_M40_93_PL_extra", "93M40"},  // anything may follow the discipline letter
      {"57N18", "57N18"},
      {"+84N", "84+N"},
      {"+84+N", "84+N"},
      {"52.5N", "52,5N"},
      {"120+M", "120+M"},  // already compact
      {"  63N  ", "63N"},
      {"Naiset Open 63 kg", "63N"},
      {"M / M40 / 93 kg PL", "93M40"},
      {"N\xC2\xB7N50\xC2\xB7 72kg", "72N50"},
      {"miehet avoin 120+ KG", "120+M"},
      {"F Open 57 kg", "57N"},
      {"M M23 999 kg", "120+M23"},
      // Not a class: the input itself, untrimmed.
      {"M_MJ_93_PL", "M_MJ_93_PL"},
      {"M_Miehet_93_pl", "M_Miehet_93_pl"},
      {"Open 63 kg", "Open 63 kg"},
      {" Open 63 kg ", " Open 63 kg "},
      {"63X", "63X"},
      {"X_Miehet_93_PL", "X_Miehet_93_PL"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A plain string and a JSON string enter through different argument types and must give the
    // same label.
    EXPECT_EQ(compact_category(std::string_view(c.input)), c.label) << c.input;
    EXPECT_EQ(compact_category(json(c.input)), c.label) << c.input;
  }
  EXPECT_EQ(rules::format_short_category("N_N50_999_BP"), "84+N50");
  // A long text (an imported cell, say) is no class and comes back as it is.
  const std::string long_text = "M " + std::string(200000, 'x') + " 93 kg";
  EXPECT_EQ(compact_category(long_text), long_text);
  const std::string long_weight = std::string(200000, '9') + "N";
  EXPECT_EQ(compact_category(long_weight), long_weight);
}

TEST(CompactCategory, RecordsAndOtherValues) {
  struct Case {
    const char* what;
    json record;
    const char* label;
  };
  // The id is tried before the fields, so the first record is 63N in spite of male and 120.
  // Without an age class the fields give no label and the name is used. A number keeps its JSON
  // form: 93.0 becomes 93,0 while 63 stays 63.
  const Case cases[] = {
      {"internal id wins", json{{"category_id", "N_Naiset_63_PL"}, {"gender", "male"}, {"weight_class", 120}}, "63N"},
      {"id when no category_id", json{{"id", "M_M40_93_PL"}}, "93M40"},
      {"internal id that is no class", json{{"category_id", "M_MJ_93_PL"}, {"name", "Juniorit"}}, "M_MJ_93_PL"},
      {"fields", json{{"gender", "female"}, {"age_class", "open"}, {"weight_class", 63}}, "63N"},
      {"sex, age class and a decimal weight",
       json{{"sex", "M"}, {"age_class", "M40"}, {"weight_class_kg", 93.0}},
       "93,0M40"},
      {"plus class", json{{"gender", "Naiset"}, {"age_class", "N50"}, {"weight_class_kg", 999}}, "84+N50"},
      {"no age class: the name", json{{"gender", "female"}, {"weight_class", 63}, {"name", "Naiset 63"}},
       "Naiset 63"},
      {"no age class, no name", json{{"gender", "female"}, {"weight_class", 63}}, ""},
      {"unknown gender", json{{"gender", "x"}, {"age_class", "open"}, {"weight_class", 63}, {"name", "X"}}, "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_category(c.record), c.label) << c.what;
  const std::string long_id = "M_" + std::string(200000, 'x') + "_93_PL";
  // A category_id in the internal form is returned whole even when it names no class, and the name
  // X is not used. The unusable age class in the next check does fall back to the name.
  EXPECT_EQ(compact_category(json{{"category_id", long_id}, {"name", "X"}}), long_id);
  EXPECT_EQ(compact_category(json{{"gender", "male"}, {"age_class", std::string(200000, '4')}, {"weight_class", 93},
                                  {"name", "X"}}),
            "X");
  EXPECT_EQ(compact_category(json()), "");
  EXPECT_EQ(compact_category(json(63)), "");
  // An array is not searched, even when it holds a valid label.
  EXPECT_EQ(compact_category(json::array({"63N"})), "");
}

TEST(ParseCategory, TakesTheIdPartsLiterally) {
  using rules::CategoryParts;
  EXPECT_EQ(rules::parse_category("N_N40_84_PL"), (CategoryParts{"N", "N40", 84}));
  EXPECT_EQ(rules::parse_category("M_Miehet_999_PL"), (CategoryParts{"M", "Miehet", 999}));
  // The weight is read as a whole number or not at all: 52.5 gives 0, not 52, although
  // compact_category shows the same id as 52,5N.
  EXPECT_EQ(rules::parse_category("N_Naiset_52.5_PL"), (CategoryParts{"N", "Naiset", 0}));
  EXPECT_EQ(rules::parse_category("63N"), CategoryParts{});
  // Two parts are too few and give the empty default, not a half-filled result. Three are enough,
  // as M_M23_66 shows without a discipline.
  EXPECT_EQ(rules::parse_category("M_Miehet"), CategoryParts{});
  EXPECT_EQ(rules::parse_category(json(12)), CategoryParts{});
  EXPECT_EQ(rules::parse_category(json("M_M23_66")), (CategoryParts{"M", "M23", 66}));
}

}  // namespace rules_category_display_test
