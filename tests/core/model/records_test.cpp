/*
 * Checks how competitors, registrants, groups and judges are built from stored JSON and written
 * back. A record passes through from_json, which refuses some input with RecordError and repairs
 * other values, and then through to_json, to_dict or append_json, whose texts must agree. Stored
 * entries have to come back byte for byte, including whether a number was whole or fractional. The
 * later tests cover what is derived from the attempts and lights of a competitor, and what
 * changing an attempt's weight resets.
 */
#include "core/model/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace core_model_records_test {

using core::Competitor;
using core::Group;
using core::JudgeInfo;
using core::Lift;
using core::RecordError;
using core::Registrant;
using Json = nlohmann::ordered_json;

// Relies on ordered_json keeping insertion order. With a sorting JSON type the key order tests
// below would prove nothing.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Builds an entry that from_json accepts, then lays the keys of extra over it: a key already
// present is replaced in place, a new one is added at the end. Tests can so vary one field and
// leave the rest valid.
Json minimal_competitor(Json extra = Json::object()) {
  Json c = {{"id", "c1"},          {"first_name", "Aino"}, {"last_name", "Laine"},  {"gender", "female"},
            {"body_weight", 62.4}, {"squat_start", 120},   {"bench_start", 70.0}, {"deadlift_start", 140},
            {"club_name", "Voima"}, {"category_id", "N_Naiset_63_PL"}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// ---------------------------------------------------------------------------
// Key orders

const std::vector<std::string> kSuomisport = {
    "suomisport_sport_id",          "suomisport_user_id",          "suomisport_licence_status",
    "suomisport_licence_name",      "suomisport_antidoping_status", "suomisport_antidoping_value",
    "suomisport_match_source",      "suomisport_checked_at"};

// The first list is taken by value, so appending changes a copy and the shared constants such as
// kSuomisport stay as they are.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b,
                                const std::vector<std::string>& c = {}) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

// The stored order is part of the format. The lists are written out by hand and not taken from the
// code under test, so moving a field in a writer fails here.
TEST(RecordKeyOrder, EveryRecordWritesItsKeysInTheStoredOrder) {
  const auto registrant = concat(
      {"id", "first_name", "last_name", "gender", "birth_year", "club_name", "declared_category_id", "pr_squat",
       "pr_bench", "pr_deadlift", "pr_total", "accepted", "is_absent", "lot_no", "is_official", "group_hint",
       "equipment"},
      kSuomisport, {"profile_image_filename"});
  // Guards the expected list itself: 17 keys, the 8 shared ones and the image name make 26.
  EXPECT_EQ(registrant.size(), 26u);
  EXPECT_EQ(keys_of(Registrant{}.to_json()), registrant);

  // The competitor's keys are split in three because to_dict puts the best lifts in the middle,
  // after jury_marks and before equipment, and not at the end.
  const std::vector<std::string> head = {
      "id", "registration_id", "first_name", "last_name", "gender", "body_weight", "squat_start", "bench_start",
      "deadlift_start", "club_name", "category_id", "signature", "birth_year", "lot_no", "pr_squat", "pr_bench",
      "pr_deadlift", "pr_total", "is_official", "is_absent", "withdrawn", "bench_safety", "bench_blocks_cm",
      "bench_rack", "squat_rack", "squat_rack_mode", "bench_handoff", "attempts", "decisions", "skipped_attempts",
      "jury_marks"};
  const std::vector<std::string> best = {"best_squat", "best_bench", "best_deadlift"};
  const std::vector<std::string> tail = concat(
      {"equipment", "competition_mode", "result_participations", "mobile_device_id", "music_preferences"},
      kSuomisport,
      {"profile_image_filename", "award_image_filename", "award_image_clip_id", "award_image_gl_points",
       "replay_clips"});
  const Competitor c = Competitor::from_json(minimal_competitor());
  EXPECT_EQ(keys_of(c.to_json()), concat(head, tail));
  // 31 keys of the head and 18 of the tail. The three best lifts are missing because they are
  // worked out and not stored; to_dict adds them and reaches 52.
  EXPECT_EQ(c.to_json().size(), 49u);
  EXPECT_EQ(keys_of(c.to_dict()), concat(head, best, tail));
  EXPECT_EQ(c.to_dict().size(), 52u);
  EXPECT_EQ(keys_of(c.to_dict()["attempts"]), (std::vector<std::string>{"squat", "bench", "deadlift"}));
  EXPECT_EQ(keys_of(c.to_dict()["music_preferences"]),
            (std::vector<std::string>{"general", "squat", "bench", "deadlift"}));

  EXPECT_EQ(keys_of(Group{}.to_dict()), (std::vector<std::string>{"id", "name", "max_size", "discipline", "competitors"}));

  const std::vector<std::string> judge = {
      "id", "name", "club", "level", "judge_number", "username", "device_id", "notes", "active", "vn", "pp", "pun",
      "total", "current_card_ok", "next_card_ok", "current_points_raw", "international_card_date",
      "international_upgrade_date", "historic_vn", "historic_pp", "historic_total", "recent_vn", "recent_pp",
      "recent_total", "reference_imported_at", "reference_source"};
  EXPECT_EQ(keys_of(JudgeInfo{}.to_json()), judge);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(RecordRoundTrip, StoredCompetitorIsWrittenBackByteForByte) {
  // Whole and fractional numbers mixed on purpose: 120 stays 120, 70.0 stays 70.0.
  const std::string stored =
      R"({"id":"c1","registration_id":"r1","first_name":"Äijö","last_name":"Ö","gender":"male","body_weight":92.35,)"
      R"("squat_start":200,"bench_start":140.0,"deadlift_start":250,"club_name":"Voima-Veikot","category_id":"M_Miehet_93_PL",)"
      R"("signature":"sig","birth_year":1990,"lot_no":7,"pr_squat":210.0,"pr_bench":0,"pr_deadlift":0.0,"pr_total":0.0,)"
      R"("is_official":true,"is_absent":false,"withdrawn":false,"bench_safety":null,"bench_blocks_cm":10,"bench_rack":12,)"
      R"("squat_rack":null,"squat_rack_mode":"left_in","bench_handoff":true,)"
      R"("attempts":{"squat":[200,207.5,null],"bench":[140.0,null,null],"deadlift":[null,null,null]},)"
      R"("decisions":{"squat":[["good","good","red"],["red",null,null],[null,null,null]],"bench":[[null,null,null],[null,null,null],[null,null,null]],"deadlift":[[null,null,null],[null,null,null],[null,null,null]]},)"
      R"("skipped_attempts":{"squat":[false,false,false],"bench":[false,true,false],"deadlift":[false,false,false]},)"
      R"("jury_marks":{"squat":[null,"no_lift",null],"bench":[null,null,null],"deadlift":[null,null,null]},)"
      R"("equipment":"equipped","competition_mode":"equipped_pl",)"
      R"("result_participations":[{"id":"police_bench_only","scope":"police","discipline":"bench_only","equipment":"classic","category_id":"X","district":"Itä","enabled":false}],)"
      R"("mobile_device_id":"dev-1","music_preferences":{"general":"AC/DC","squat":"","bench":"","deadlift":""},)"
      R"("suomisport_sport_id":"1","suomisport_user_id":"2","suomisport_licence_status":"ok","suomisport_licence_name":"L",)"
      R"("suomisport_antidoping_status":"a","suomisport_antidoping_value":"b","suomisport_match_source":"m","suomisport_checked_at":"2025-01-01T00:00:00Z",)"
      R"("profile_image_filename":"p.jpg","award_image_filename":"a.jpg","award_image_clip_id":"clip","award_image_gl_points":85.125,)"
      R"("replay_clips":[{"clip_id":"x","weight":200,"nested":{"k":1.0}}]})";
  // The text goes through the whole path of parsing, building and writing, so a field that is
  // lost, reordered or normalised to something else shows up as a difference in the text.
  const Competitor c = Competitor::from_json(util::parse_json_text(stored));
  EXPECT_EQ(util::dump_compact(c.to_json()), stored);
  // The streamed writer gives the same text, with and without the best lifts.
  std::string streamed;
  // append_json adds to the end of the string it is given, which is why the string is cleared
  // before each further use.
  c.append_json(streamed);
  EXPECT_EQ(streamed, stored);
  streamed.clear();
  // The flag adds the best lifts, so the text must now match to_dict and not to_json. Here
  // best_squat is more than zero: the first squat of 200 has two good lights.
  c.append_json(streamed, true);
  EXPECT_EQ(streamed, util::dump_compact(c.to_dict()));
  // Texts set in memory may hold control characters or broken UTF-8.
  Competitor odd = c;
  // The space after \x01 matters, because a hex escape takes in every hex digit that follows and
  // would swallow the b of "broken". \xc3 opens a two-byte UTF-8 character whose second byte never
  // comes.
  odd.first_name = "Tab\there \x01 broken \xc3";
  streamed.clear();
  odd.append_json(streamed);
  // Only the agreement of the two writers is required. How the control character and the broken
  // byte are written is not spelled out, so a change to one writer must be made in the other as
  // well.
  EXPECT_EQ(streamed, util::dump_compact(odd.to_json()));
  // The weight remembers whether it was read as a whole number. That is what lets 200 and 140.0
  // each return in their own form.
  EXPECT_TRUE(c.squat_start.is_whole());
  EXPECT_FALSE(c.bench_start.is_whole());
}

TEST(RecordRoundTrip, RegistrantGroupAndJudgeAreWrittenBackByteForByte) {
  const std::string registrant =
      R"({"id":"r1","first_name":"A","last_name":"B","gender":"female","birth_year":1988,"club_name":"C",)"
      R"("declared_category_id":"","pr_squat":100,"pr_bench":60.5,"pr_deadlift":0.0,"pr_total":0.0,"accepted":true,)"
      R"("is_absent":false,"lot_no":null,"is_official":false,"group_hint":2,"equipment":"classic","suomisport_sport_id":"",)"
      R"("suomisport_user_id":"","suomisport_licence_status":"","suomisport_licence_name":"","suomisport_antidoping_status":"",)"
      R"("suomisport_antidoping_value":"","suomisport_match_source":"","suomisport_checked_at":"","profile_image_filename":""})";
  // The entry mixes 100, 60.5 and 0.0 and holds a null lot number, so both the number forms and
  // the null must survive.
  EXPECT_EQ(util::dump_compact(Registrant::from_json(util::parse_json_text(registrant)).to_json()), registrant);
  std::string streamed;
  Registrant::from_json(util::parse_json_text(registrant)).append_json(streamed);
  EXPECT_EQ(streamed, registrant);

  // The competitors are listed as c2, c1 to show that the order within a group is kept and not
  // sorted.
  const std::string group = R"({"id":"g1","name":"Ryhmä 1","max_size":14,"discipline":"powerlifting","competitors":["c2","c1"]})";
  EXPECT_EQ(util::dump_compact(Group::from_json(util::parse_json_text(group)).to_dict()), group);
  streamed.clear();
  Group::from_json(util::parse_json_text(group)).append_json(streamed);
  EXPECT_EQ(streamed, group);

  const std::string judge =
      R"({"id":12,"name":"Tuomari","club":"K","level":"K2","judge_number":"77","username":"","device_id":"","notes":"",)"
      R"("active":true,"vn":3,"pp":1.5,"pun":0.0,"total":4.5,"current_card_ok":true,"next_card_ok":false,)"
      R"("current_points_raw":"3+1,5","international_card_date":"","international_upgrade_date":"","historic_vn":4,)"
      R"("historic_pp":2,"historic_total":6,"recent_vn":1,"recent_pp":0,"recent_total":1,"reference_imported_at":"",)"
      R"("reference_source":""})";
  // The same fields hold whole numbers in one place and fractions in another, such as vn 3 beside
  // pp 1.5 and pun 0.0, and each must keep its form. The raw points "3+1,5" are text and are not
  // interpreted.
  EXPECT_EQ(util::dump_compact(JudgeInfo::from_json(util::parse_json_text(judge)).to_json()), judge);
  streamed.clear();
  JudgeInfo::from_json(util::parse_json_text(judge)).append_json(streamed);
  EXPECT_EQ(streamed, judge);
}

// ---------------------------------------------------------------------------
// Building a competitor

TEST(CompetitorBuild, RequiredFieldsUnknownKeysAndIgnoredBestKeys) {
  // Each round starts from a fresh entry, so exactly one key is missing and the error can only
  // come from that key.
  for (const char* key : {"id", "first_name", "gender", "body_weight", "deadlift_start", "category_id"}) {
    Json c = minimal_competitor();
    c.erase(key);
    EXPECT_THROW(Competitor::from_json(c), RecordError) << key;
  }
  EXPECT_THROW(Competitor::from_json(Json::array()), RecordError);
  EXPECT_THROW(Competitor::from_json(minimal_competitor({{"bogus", 1}})), RecordError);
  // The second argument makes from_json accept unknown keys. Without it an unknown key refuses the
  // whole entry, as the line above shows.
  EXPECT_NO_THROW(Competitor::from_json(minimal_competitor({{"bogus", 1}}), true));
  // The view keys of a stored entry are dropped, not refused.
  const Competitor c = Competitor::from_json(minimal_competitor({{"best_squat", 250.0}, {"best_bench", 1}}));
  EXPECT_FALSE(c.to_json().contains("best_squat"));
  // The stored 250.0 is not believed. The value is worked out again from the attempts, and this
  // entry has none.
  EXPECT_EQ(c.to_dict()["best_squat"], 0.0);
}

// The minimal entry leaves out most fields, so these values are what an older or shorter stored
// entry gets on loading. Dumps are used where the written form matters, such as 0.0 against 0.
TEST(CompetitorBuild, DefaultsOfAMinimalEntry) {
  const Json d = Competitor::from_json(minimal_competitor()).to_dict();
  EXPECT_TRUE(d["registration_id"].is_null());
  EXPECT_TRUE(d["birth_year"].is_null());
  EXPECT_EQ(d["pr_total"].dump(), "0.0");
  EXPECT_EQ(d["squat_rack_mode"], "normal");
  EXPECT_EQ(d["bench_blocks_cm"], 0);
  EXPECT_EQ(d["equipment"], "classic");
  EXPECT_EQ(d["competition_mode"], "classic_pl");
  EXPECT_EQ(d["attempts"]["bench"].dump(), "[null,null,null]");
  // Three attempts with three lights each. The rows are present from the start, so code may index
  // them without first checking their length.
  EXPECT_EQ(d["decisions"]["deadlift"].dump(), "[[null,null,null],[null,null,null],[null,null,null]]");
  EXPECT_EQ(d["skipped_attempts"]["squat"].dump(), "[false,false,false]");
  EXPECT_EQ(d["jury_marks"]["squat"].dump(), "[null,null,null]");
  EXPECT_EQ(d["replay_clips"].dump(), "[]");
  EXPECT_EQ(d["best_squat"].dump(), "0.0");
  EXPECT_EQ(d["best_bench"].dump(), "0.0");
  EXPECT_EQ(d["best_deadlift"].dump(), "0.0");
}

TEST(CompetitorBuild, FieldNormalisationTable) {
  struct Case {
    const char* field;
    Json given;
    const char* out_field;
    Json expected;
  };
  // Unknown values fall back to the default and do not raise an error. The equipment must match
  // exactly, so "Equipped" becomes classic. Block heights are first made whole and then checked:
  // 15.9 is cut to 15 and accepted, 7 is refused and gives 0, and the text "10.5" is no whole
  // number. Flags follow truthiness, so "yes" and 1 are true, "" and 0 false. Per-lift lists are
  // padded or cut to three: [0,"x",1,true] becomes [false,true,true].
  const std::vector<Case> cases = {
      {"equipment", "Equipped", "equipment", "classic"},
      {"equipment", "equipped", "equipment", "equipped"},
      {"competition_mode", "classic_bp", "competition_mode", "classic_bp"},
      {"competition_mode", "raw", "competition_mode", "classic_pl"},
      {"squat_rack_mode", "both_in", "squat_rack_mode", "both_in"},
      {"squat_rack_mode", "sideways", "squat_rack_mode", "normal"},
      {"bench_blocks_cm", 7, "bench_blocks_cm", 0},
      {"bench_blocks_cm", "10", "bench_blocks_cm", 10},
      {"bench_blocks_cm", " 20 ", "bench_blocks_cm", 20},
      {"bench_blocks_cm", 15.9, "bench_blocks_cm", 15},
      {"bench_blocks_cm", true, "bench_blocks_cm", 0},
      {"bench_blocks_cm", "10.5", "bench_blocks_cm", 0},
      {"bench_blocks_cm", "kymmenen", "bench_blocks_cm", 0},
      {"bench_blocks_cm", nullptr, "bench_blocks_cm", 0},
      {"bench_blocks_cm", Json::array({5}), "bench_blocks_cm", 0},
      {"bench_handoff", "yes", "bench_handoff", true},
      {"bench_handoff", 0, "bench_handoff", false},
      {"withdrawn", 1, "withdrawn", true},
      {"withdrawn", "", "withdrawn", false},
      {"music_preferences", "loud", "music_preferences",
       Json{{"general", ""}, {"squat", ""}, {"bench", ""}, {"deadlift", ""}}},
      {"music_preferences", Json{{"bench", "  Eye of the Tiger\t"}, {"squat", nullptr}, {"encore", "x"}, {"general", 5}},
       "music_preferences", Json{{"general", "5"}, {"squat", ""}, {"bench", "Eye of the Tiger"}, {"deadlift", ""}}},
      {"skipped_attempts", Json{{"squat", {1}}, {"bench", {0, "x", 1, true}}, {"snatch", {true}}}, "skipped_attempts",
       Json{{"squat", {true, false, false}}, {"bench", {false, true, true}}, {"deadlift", {false, false, false}}}},
      {"skipped_attempts", "all", "skipped_attempts",
       Json{{"squat", {false, false, false}}, {"bench", {false, false, false}}, {"deadlift", {false, false, false}}}},
  };
  for (const auto& tc : cases) {
    // One field is replaced at a time in an otherwise valid entry, so a failing row points at the
    // field named in its message.
    const Json d = Competitor::from_json(minimal_competitor({{tc.field, tc.given}})).to_dict();
    EXPECT_EQ(d[tc.out_field], tc.expected) << tc.field << " = " << tc.given.dump();
  }
}

TEST(CompetitorBuild, MusicWishIsCutTo160Characters) {
  std::string long_wish;
  // Each ä takes two bytes in UTF-8, so the wish is 200 characters but 400 bytes long.
  for (int i = 0; i < 200; ++i) long_wish += "ä";
  const Competitor c = Competitor::from_json(minimal_competitor({{"music_preferences", {{"general", long_wish}}}}));
  // The limit counts characters, which leaves 320 bytes. Counting bytes would keep only 80 of
  // these letters, and could split a character in other texts.
  EXPECT_EQ(c.music_preferences.general, long_wish.substr(0, 160 * 2));  // 160 two-byte characters
}

TEST(CompetitorBuild, ResultParticipationsAreNormalisedAndDeduplicated) {
  const Json raw = Json::array({
      Json{{"discipline", " Bench_Only "}},                         // no id, no scope
      Json{{"discipline", "bench_only"}, {"scope", "other"}, {"id", "result_bench_only"}},  // same id: dropped
      "not a map",
      Json{{"discipline", "snatch"}},                               // unknown discipline: skipped
      Json{{"discipline", "powerlifting"}, {"scope", "police"}, {"enabled", nullptr}, {"equipment", " EQUIPPED "},
           {"district", "  Itä-Suomi  "}, {"category_id", "M_93"}},
      Json{{"discipline", "powerlifting"}, {"id", "off"}, {"enabled", false}, {"equipment", "wraps"}},
      Json{{"discipline", "powerlifting"}, {"id", "   "}},          // id trims to empty: skipped
  });
  // The competitor is equipped, which makes it visible whether a participation inherited its
  // equipment or fell back to classic.
  Json entry = minimal_competitor({{"equipment", "equipped"}, {"result_participations", raw}});
  const Json parts = Competitor::from_json(entry).to_dict()["result_participations"];
  // Missing values come from the competitor: equipment, category, and the club name as the
  // district. A missing id is built from scope and discipline, "result_bench_only" for the general
  // scope and "police_powerlifting" for police. The second raw entry carries the first one's id,
  // so the first is kept. Equipment that is given but unknown, "wraps", becomes classic and does
  // not inherit "equipped". A null enabled counts as true, an explicit false stays.
  const Json expected = Json::array({
      Json{{"id", "result_bench_only"}, {"scope", "general"}, {"discipline", "bench_only"}, {"equipment", "equipped"},
           {"category_id", "N_Naiset_63_PL"}, {"district", "Voima"}, {"enabled", true}},
      Json{{"id", "police_powerlifting"}, {"scope", "police"}, {"discipline", "powerlifting"}, {"equipment", "equipped"},
           {"category_id", "M_93"}, {"district", "Itä-Suomi"}, {"enabled", true}},
      Json{{"id", "off"}, {"scope", "general"}, {"discipline", "powerlifting"}, {"equipment", "classic"},
           {"category_id", "N_Naiset_63_PL"}, {"district", "Voima"}, {"enabled", false}},
  });
  // ordered_json compares objects in key order, so this also pins the order of the keys within
  // each participation.
  EXPECT_EQ(parts, expected);
}

TEST(CompetitorBuild, AttemptsAndLightsArePaddedIntoTheFixedShape) {
  // Covers rows that are too short, too long, null or of the wrong type, and a lift that does not
  // exist.
  const Json entry = minimal_competitor({
      {"attempts", {{"squat", {100}}, {"bench", "none"}, {"snatch", {1, 2, 3}}}},
      {"decisions", {{"squat", {{"good"}, nullptr, {"good", "red", "good", "extra"}, {"good", "good", "good"}}}}},
      {"jury_marks", {{"deadlift", {nullptr, nullptr, "good", "no_lift"}}}},
  });
  const Json d = Competitor::from_json(entry).to_dict();
  // The single weight is padded with nulls and stays the whole number 100. The text given for the
  // bench becomes an empty row, and snatch is dropped.
  EXPECT_EQ(d["attempts"].dump(), R"({"squat":[100,null,null],"bench":[null,null,null],"deadlift":[null,null,null]})");
  // The same repair works inside each attempt: one light is padded to three, null becomes an open
  // row, and a fourth light is cut off. The third row's fourth entry "extra" is therefore lost
  // without an error.
  EXPECT_EQ(d["decisions"]["squat"].dump(), R"([["good",null,null],[null,null,null],["good","red","good"]])");
  EXPECT_EQ(d["decisions"]["bench"].dump(), "[[null,null,null],[null,null,null],[null,null,null]]");
  EXPECT_EQ(d["jury_marks"]["deadlift"].dump(), R"([null,null,"good"])");
}

// ---------------------------------------------------------------------------
// best_lift and set_attempt_weight

TEST(CompetitorBestLift, CountsOnlyCompleteRowsWithTwoGoodLights) {
  struct Case {
    Json weights;
    Json rows;
    double best;
  };
  // The result is the maximum over the good rows, not the latest one. Only the exact text "good"
  // counts as a good light: "red+yellow", "good", "red+blue" holds one good light and gives 0.0.
  // With 100, 102.5 and 105 lifted and the last one failed by two reds, the best is 102.5.
  const std::vector<Case> cases = {
      {{100.0, nullptr, nullptr}, {{"good", "red", nullptr}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, 0.0},
      {{100.0, nullptr, nullptr}, {{"good", "red", "good"}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, 100.0},
      {{100.0, nullptr, nullptr}, {{"red+yellow", "good", "red+blue"}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, 0.0},
      // Heaviest good lift wins even when a later attempt failed.
      {{100.0, 102.5, 105.0}, {{"good", "good", "good"}, {"good", "red", "good"}, {"red", "red", "good"}}, 102.5},
      // A lighter later success does not lower the best.
      {{110.0, 105.0, nullptr}, {{"good", "good", "red"}, {"good", "good", "good"}, {nullptr, nullptr, nullptr}}, 110.0},
      // A good row with no weight counts as 0.0.
      {{nullptr, nullptr, nullptr}, {{"good", "good", "good"}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, 0.0},
      // A whole-number weight counts like its decimal.
      {{95, nullptr, nullptr}, {{"good", "good", "red"}, {nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}}, 95.0},
  };
  for (const auto& tc : cases) {
    const Competitor c = Competitor::from_json(minimal_competitor({{"attempts", {{"bench", tc.weights}}},
                                                                    {"decisions", {{"bench", tc.rows}}}}));
    EXPECT_DOUBLE_EQ(c.best_lift(Lift::bench), tc.best) << tc.rows.dump();
    // Only the bench is filled in, so the squat must stay at 0.0. This shows that the lifts are
    // not mixed up.
    EXPECT_DOUBLE_EQ(c.best_lift(Lift::squat), 0.0);
    // The dictionary must carry the same value in decimal form: the whole weight 95 is written as
    // 95.0.
    EXPECT_EQ(c.to_dict()["best_bench"].dump(), Json(tc.best).dump());
  }
}

TEST(CompetitorAttempts, SetAttemptWeightResetsTheLightsOnly) {
  // The second squat has a weight, three lights, a skip mark and a jury mark, so each of these
  // would show whether the call touched it.
  Competitor c = Competitor::from_json(minimal_competitor({
      {"attempts", {{"squat", {100, 105, nullptr}}}},
      {"decisions", {{"squat", {{"good", "good", "good"}, {"red", "red", "red"}, {nullptr, nullptr, nullptr}}}}},
      {"skipped_attempts", {{"squat", {false, true, false}}}},
      {"jury_marks", {{"squat", {nullptr, "no_lift", nullptr}}}},
  }));
  const Json before = c.to_json();
  // Attempts are numbered from 1 to 3. Numbers outside that range are ignored without an error,
  // and the whole record is compared afterwards to show that nothing moved.
  c.set_attempt_weight(Lift::squat, 4, 200.0);
  c.set_attempt_weight(Lift::squat, 0, 200.0);
  EXPECT_EQ(c.to_json(), before);

  // Attempt 2 is index 1 in the lists read below.
  c.set_attempt_weight(Lift::squat, 2, 100);
  const Json d = c.to_dict();
  EXPECT_EQ(d["attempts"]["squat"].dump(), "[100,100.0,null]");  // stored as a decimal
  // Lights given for the old weight must not count for the new one, so the row is opened again.
  // The row of attempt 1 is left alone.
  EXPECT_EQ(d["decisions"]["squat"][1].dump(), "[null,null,null]");
  EXPECT_EQ(d["decisions"]["squat"][0].dump(), R"(["good","good","good"])");
  // The skip and jury marks are not cleared. A caller that wants them gone has to do that
  // separately.
  EXPECT_EQ(d["skipped_attempts"]["squat"][1], true);
  EXPECT_EQ(d["jury_marks"]["squat"][1], "no_lift");

  // No value clears the weight to null. Attempt 1 was the only good squat, at 100, and attempt 2
  // has open lights by now, so the best lift falls back to 0.0.
  c.set_attempt_weight(Lift::squat, 1, std::nullopt);
  EXPECT_TRUE(c.to_dict()["attempts"]["squat"][0].is_null());
  EXPECT_DOUBLE_EQ(c.best_lift(Lift::squat), 0.0);
}

// ---------------------------------------------------------------------------
// Registrant, Group, JudgeInfo building

TEST(RecordBuild, RegistrantGroupJudgeRequiredAndLooseValues) {
  // Loose input on purpose: a null birth year, a lot number as text, and a total with a decimal
  // comma.
  const Json r = {{"id", "r"}, {"first_name", "A"}, {"last_name", "B"}, {"gender", "male"}, {"birth_year", nullptr},
                  {"club_name", "C"}, {"declared_category_id", ""}, {"lot_no", "3"}, {"pr_total", "402,5"}};
  const Registrant reg = Registrant::from_json(r);
  // The key must be present, as the loop below shows, but its value may be null and is then held
  // as 0. A competitor keeps a missing birth year as null instead.
  EXPECT_EQ(reg.birth_year, 0);
  EXPECT_EQ(reg.lot_no, 3);
  EXPECT_DOUBLE_EQ(reg.pr_total.value(), 402.5);
  // Neither flag is in the entry: a registrant counts as accepted and official unless the data
  // says otherwise.
  EXPECT_TRUE(reg.accepted);
  EXPECT_TRUE(reg.is_official);
  for (const char* key : {"id", "birth_year", "declared_category_id", "club_name"}) {
    Json bad = r;
    bad.erase(key);
    EXPECT_THROW(Registrant::from_json(bad), RecordError) << key;
  }
  EXPECT_THROW(Registrant::from_json(Json{{"id", "r"}, {"first_name", Json::array()}}), RecordError);

  // A group has no fallback for its size. Text that is no number and a missing size both refuse
  // the group.
  EXPECT_THROW(Group::from_json(Json{{"id", "g"}, {"name", "n"}, {"max_size", "many"}, {"discipline", "powerlifting"}}),
               RecordError);
  EXPECT_THROW(Group::from_json(Json{{"id", "g"}, {"name", "n"}, {"discipline", "powerlifting"}}), RecordError);

  EXPECT_THROW(JudgeInfo::from_json(Json{{"id", 1}, {"name", "n"}, {"club", "c"}}), RecordError);  // no level
  EXPECT_THROW(JudgeInfo::from_json(Json{{"id", "x"}, {"name", "n"}, {"club", "c"}, {"level", "K1"}}), RecordError);
  // An unknown key is refused for judges too, even though each required field is there.
  EXPECT_THROW(JudgeInfo::from_json(Json{{"id", 1}, {"name", "n"}, {"club", "c"}, {"level", "K1"}, {"x", 1}}), RecordError);
  // An id written as text is accepted when it reads as a number, unlike the "x" above.
  EXPECT_EQ(JudgeInfo::from_json(Json{{"id", "7"}, {"name", "n"}, {"club", "c"}, {"level", "K1"}}).id, 7);
}

}  // namespace core_model_records_test
