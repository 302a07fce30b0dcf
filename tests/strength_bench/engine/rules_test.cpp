// The pilot rules: exact weights, loads, classes, the queue, the ranking and
// the top-pause clock, without any I/O.
#include <gtest/gtest.h>

#include "strength_bench/bench_fixture.hpp"

namespace bench_test {
namespace strength_bench_engine_rules_test {

using namespace strength_bench;

// Rule functions are called directly with small tables of input and expected text, while the two
// ranking tests play a short competition through the Bench fixture and read the rows that results
// builds from it. Refusals arrive as BenchError, so helpers such as this one return the error text
// in the same string type as an accepted value, which lets one table hold both outcomes. Here a
// value passes through decimal_weight and back through weight_text, so an accepted weight shows
// its normalised spelling.
std::string weight_refusal(const Json& value) {
  try {
    return weight_text(decimal_weight(value));
  } catch (const BenchError& error) {
    return error.message();
  }
}

TEST(BenchRules, WeightsAreExactDecimalTexts) {
  const std::string floats = "Send weights as decimal strings, never JSON floats.";
  const std::string form = "Weight must be a positive decimal with at most three decimal places.";
  const std::string range = "Weight must be greater than zero and at most 1000 kg.";
  // The JSON type decides first: 3.0 is refused although it is whole, while the integer 100
  // passes. Text is then checked for form before range, so "-5" is a form error but the integer -5
  // a range error, and "12345" fails on its digits before its size is considered.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json(100.5), floats},       {Json(3.0), floats},        {Json(true), floats},     {Json(), floats},
      {Json("100.5"), "100.5"},    {Json("100.50"), "100.5"},  {Json("100.0"), "100"},   {Json("0100"), "100"},
      {Json(100), "100"},          {Json("0.001"), "0.001"},   {Json("1000"), "1000"},   {Json("0"), range},
      {Json("1000.001"), range},   {Json(0), range},           {Json(-5), range},        {Json(1001), range},
      {Json("1e2"), form},         {Json("-5"), form},         {Json(" 80"), form},      {Json("80.1234"), form},
      {Json("12345"), form},       {Json("80."), form},        {Json(".5"), form},       {Json("80,5"), form},
      {Json(""), form},            {Json("+80"), form}};
  // The dump keeps quotes and decimals, so a failure tells the text "100" from the integer 100.
  for (const auto& [value, expected] : cases) EXPECT_EQ(weight_refusal(value), expected) << value.dump();
}

TEST(BenchRules, LoadsAndClasses) {
  // Both returns must have the same type, because the lambda's return type is deduced from them.
  const auto max_load = [](const char* text) {
    try {
      return maximum_load(Json(text));
    } catch (const BenchError& error) {
      return error.message();
    }
  };
  const std::string steps = "Pilot loads must be at least 25 kg in 2.5 kg steps.";
  // Each refusal breaks one half of the rule: 101.25 is heavy enough but lies 40.5 steps up,
  // whereas 22.5 is exactly nine steps but under the minimum.
  EXPECT_EQ(max_load("101.25"), steps);
  EXPECT_EQ(max_load("22.5"), steps);
  EXPECT_EQ(max_load("25"), "25");
  EXPECT_EQ(max_load("102.50"), "102.5");

  // Men w / 2.5 steps up, women two thirds, clamped to 25..150.
  const std::vector<std::tuple<const char*, const char*, const char*>> reps{
      {"83.45", "M", "85"}, {"100", "M", "100"}, {"60", "F", "40"},  {"61", "F", "42.5"},
      {"30", "F", "25"},    {"20", "M", "25"},   {"200", "M", "150"}, {"150.5", "M", "150"}};
  // 83.45 / 2.5 is 33.38, rounded up to 34 steps or 85. For a woman of 61, two thirds is 40.67,
  // which rounds up to 42.5, while 60 gives exactly 40 and stays there. The clamp then lifts 20 to
  // 25 and cuts 152.5 to 150.
  for (const auto& [bodyweight, gender, load] : reps) {
    EXPECT_EQ(repetition_load(decimal_weight(Json(bodyweight)), gender), load) << bodyweight << gender;
  }
  EXPECT_THROW(repetition_load(80000, "X"), BenchError);

  // Class limits are inclusive: 83 stays in its class and one thousandth more moves up. Above the
  // last limit the name takes a plus sign, and that limit depends on the discipline, 80 for women
  // in reps but 84 in max.
  EXPECT_EQ(weight_class("max", "M", decimal_weight(Json("83"))), "83");
  EXPECT_EQ(weight_class("max", "M", decimal_weight(Json("83.001"))), "93");
  EXPECT_EQ(weight_class("max", "M", decimal_weight(Json("121"))), "+120");
  EXPECT_EQ(weight_class("reps", "F", decimal_weight(Json("80.5"))), "+80");
  EXPECT_EQ(weight_class("max", "F", decimal_weight(Json("85"))), "+84");

  using Classes = std::vector<std::string>;
  const std::vector<std::pair<int, Classes>> ages{
      {17, {"open", "17"}}, {18, {"open", "20"}},          {20, {"open", "20"}},
      {21, {"open"}},       {49, {"open"}},                {50, {"open", "50+"}},
      {80, {"open", "80+"}}, {95, {"open", "80+", "90+"}}};
  // Age is competition year minus birth year, with no birthday involved. Ages 21 to 49 have just
  // the open class, and a lifter of 95 may choose between two veteran classes.
  for (const auto& [age, classes] : ages) EXPECT_EQ(eligible_age_classes("max", Json(2026 - age), 2026), classes) << age;
  try {
    eligible_age_classes("max", Json(2027), 2026);
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.message(), "Birth year must be an integer between 1900 and 2026.");
  }
  try {
    // Born in 1990, the lifter is 36 in 2026, so "50+" is a real class that this person may not
    // enter.
    category(Json("max"), Json("M"), Json("80"), Json(1990), 2026, Json("50+"));
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.message(), "The selected age class is not eligible in the competition year.");
  }
}

TEST(BenchRules, ValidatorsReportInTheirOrder) {
  // Returning "accepted" when nothing is thrown turns a validator that lets bad input through into
  // a readable mismatch.
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const BenchError& error) {
      return error.message();
    }
    return std::string("accepted");
  };
  // This object both has a stray field and lacks "a"; the unknown field is reported first.
  EXPECT_EQ(message([] { fields(Json{{"x", 1}}, {"a"}); }), "Unknown command field(s).");
  EXPECT_EQ(message([] { fields(Json::object(), {"a"}); }), "Missing command field(s).");
  EXPECT_EQ(message([] { fields(Json::array(), {"a"}); }), "Command must be an object.");
  // 3.0 and true get the range message too, so a wrong JSON type is not reported separately.
  EXPECT_EQ(message([] { integer(Json(3.0), "Drawn lot", 1, 10000); }), "Drawn lot must be an integer between 1 and 10000.");
  EXPECT_EQ(message([] { integer(Json(true), "Drawn lot", 1, 10000); }), "Drawn lot must be an integer between 1 and 10000.");
  EXPECT_EQ(message([] { text_value(Json(5), "Name"); }), "Name must be text.");
  EXPECT_EQ(message([] { text_value(Json("  "), "Name"); }), "Name is missing, too long or contains control characters.");
  EXPECT_EQ(message([] { text_value(Json("a\x01"), "Name"); }), "Name is missing, too long or contains control characters.");
  // Trimming happens before counting: 121 characters with the trailing space become 120 and pass.
  EXPECT_EQ(text_value(Json(std::string(120, 'a') + " "), "Name").size(), 120u);
  EXPECT_EQ(text_value(Json("  Äijä  "), "Name"), "Äijä");
  // 120 characters of two bytes each are still 120 characters.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "ä";
  EXPECT_EQ(text_value(Json(wide), "Name"), wide);
  EXPECT_EQ(message([&] { text_value(Json(wide + "ä"), "Name"); }), "Name is missing, too long or contains control characters.");
}

TEST(BenchRules, NameBasedUuidIsRfc4122) {
  // The RFC's DNS namespace and a published example.
  EXPECT_EQ(uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_TRUE(is_uuid_text(Json(uuid5(test_uuid(1), "second-part"))));
  // Same value in upper case: only the lower-case spelling counts as a UUID text here.
  EXPECT_FALSE(is_uuid_text(Json("886313E1-3B8A-5372-9B90-0C9AEE199E5D")));
}

TEST(BenchRules, ResultsGroupRankAndOrderCategories) {
  Bench bench;
  bench.create("max");
  bench.add("Raskas Mies", 1, "130", "150");                // +120
  bench.add("Kevyt Mies", 2, "100", "150");                 // 105, same best, lighter
  bench.add("Toinen Kevyt", 3, "100", "150");               // 105, same best and weight, later
  bench.add("Pieni Mies", 4, "58", "100");                  // 59
  bench.add("Nainen Yksi", 5, "60", "60", "F");             // F 63
  bench.add("Vetäytyjä", 6, "100", "100");                  // 105, withdraws without a result
  // athlete_id takes a zero-based position, so 5 is the sixth athlete, the one with lot 6.
  bench.run("withdraw", {{"athlete_id", bench.athlete_id(5)}, {"reason", "Loukkaantui"}});
  bench.start();
  // Queue: attempt 1 by load then lot: F 60 (5), 100 (4), 150 (1, 2, 3).
  // Attempt one by load, then lot: F 60 (5), 100 (4), then 150 (1, 2, 3).
  const std::vector<std::pair<int, std::string>> calls{{5, "good"}, {4, "bad"}, {1, "good"}, {2, "good"}, {3, "good"}};
  for (const auto& [lot, verdict] : calls) {
    // start already puts the first lifter on the platform, so a call is made only when nobody is
    // active.
    if (bench.competition().at("active").is_null()) bench.run("call_next", Json::object());
    EXPECT_EQ(bench.competition().at("active").at("lot"), lot);
    bench.verdict(verdict, verdict == "bad" ? "Ei lukitusta" : "");
  }

  const Json rows = results(bench.competition());
  std::vector<std::string> order;
  for (const Json& row : rows) {
    // dump writes an absent rank as null, so unranked rows can sit in the same comparison.
    order.push_back(row.at("category").at("gender").get<std::string>() + row.at("category").at("weight_class").get<std::string>() +
                    ":" + row.at("name").get<std::string>() + ":" + row.at("status").get<std::string>() + ":" +
                    row.at("rank").dump());
  }
  // Women come first, then men from the heaviest class down. The lifter with a failed opener still
  // has attempts left and is pending; the withdrawn one has no result, and neither gets a rank.
  EXPECT_EQ(order, (std::vector<std::string>{"F63:Nainen Yksi:result:1", "M+120:Raskas Mies:result:1",
                                             "M105:Kevyt Mies:result:1", "M105:Toinen Kevyt:result:2",
                                             "M105:Vetäytyjä:no_result:null", "M59:Pieni Mies:pending:null"}));
  EXPECT_EQ(rows.at(2).at("tie_value"), "100");
  EXPECT_EQ(rows.at(2).at("result"), "150");
}

TEST(BenchRules, RepsRankByRepetitionsThenSignedDifference) {
  Bench bench;
  bench.create("reps");
  bench.add("Mies Raskas", 1, "150.5");  // load 150, difference -0.5
  bench.add("Mies Kevyt", 2, "99");      // load 100, difference +1
  bench.add("Mies Kolmas", 3, "98");     // load 100, difference +2
  bench.start();
  // The difference is load minus bodyweight, so 150 - 150.5 gives -0.5. The result is total minus
  // invalid: the three sets give 10, 10 and 9.
  const auto set = [&](int total, int invalid) {
    if (bench.competition().at("active").is_null()) bench.run("call_next", Json::object());
    bench.run("reps_entry", {{"call_id", bench.call_id()}, {"total", total}, {"invalid", invalid}, {"disqualified", false}});
    bench.verdict("good");
  };
  // Queue by load then lot: lot 2 (100), lot 3 (100), lot 1 (150).
  set(10, 0);
  set(11, 1);
  set(12, 3);
  const Json rows = results(bench.competition());
  EXPECT_EQ(rows.at(0).at("name"), "Mies Raskas");  // class +120 sorts before 100
  EXPECT_EQ(rows.at(0).at("tie_value"), "-0.5");
  EXPECT_EQ(rows.at(0).at("result"), 9);
  // Lot 3 wins although it lifted later, because its difference of 2 beats 1.
  EXPECT_EQ(rows.at(1).at("name"), "Mies Kolmas");  // 10 reps each, the larger difference first
  EXPECT_EQ(rows.at(1).at("tie_value"), "2");
  EXPECT_EQ(rows.at(2).at("name"), "Mies Kevyt");
  EXPECT_EQ(rows.at(2).at("rank"), 2);
}

TEST(BenchRules, TopPauseView) {
  Json clock = ready_top_pause(2);
  clock["started_at_ms"] = 1000;
  clock["deadline_at_ms"] = 6000;
  const auto shown = [&](std::int64_t now) {
    const Json view = top_pause_view(&clock, now);
    return view.at("status").get<std::string>() + "/" + view.at("remaining_ms").dump() + "/" +
           view.at("display").get<std::string>();
  };
  // The display rounds seconds up: 4100 ms shows 5 and a single millisecond still shows 1. The
  // deadline itself already counts as expired, and the remaining time stops at 0 instead of going
  // negative.
  EXPECT_EQ(shown(1900), "running/4100/5");
  EXPECT_EQ(shown(5999), "running/1/1");
  EXPECT_EQ(shown(6000), "expired/0/--");
  EXPECT_EQ(shown(9000), "expired/0/--");
  // A null clock is a valid input and yields a full, unstarted pause of generation 0.
  const Json fresh = top_pause_view(nullptr, 0);
  EXPECT_EQ(fresh.at("status"), "ready");
  EXPECT_EQ(fresh.at("generation"), 0);
  EXPECT_EQ(fresh.at("remaining_ms"), 5000);
  EXPECT_EQ(fresh.at("display"), "5");
}

}  // namespace strength_bench_engine_rules_test
}  // namespace bench_test
