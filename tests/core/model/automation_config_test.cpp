/*
 * Pins how automation documents are validated and brought to one canonical form, down to the exact
 * refusal texts. Small builders nest a rule in a preset and a preset in a document, each valid by
 * default, so that a case states just what it changes. Later tests build on that form: merging a
 * venue's presets into a competition, and starting a new competition from an old document. Runtime
 * state follows the opposite policy, since bad values there are repaired and not refused. The last
 * test fixes the hashes that identify a media context.
 */
#include "core/model/automation_config.hpp"
#include "util/crypto.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace core_model_automation_config_test {

using core::AutomationValidationError;
using Json = nlohmann::ordered_json;

// Gives a minimal rule that passes validation. Two rules built with different ids and orders still
// share trigger and conditions, so they clash inside one preset unless one is disabled or extra
// tells them apart.
Json rule(const std::string& id, int order, Json extra = Json::object()) {
  Json r = {{"id", id},
            {"order", order},
            {"trigger", "lifter_called"},
            {"targets", Json::array({Json{{"order", 1}, {"camera", "front"}, {"overlay", "active_lifter"}}})}};
  // An extra key replaces the whole default value, with no deep merge: passing "targets" drops the
  // default front camera target entirely.
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

Json preset(const std::string& name, Json rules) { return Json{{"name", name}, {"rules", std::move(rules)}}; }

// Just the two required fields are set. Revision, the switches and the active preset are left for
// the normalizer to fill in, unless extra supplies them.
Json document(Json presets, Json extra = Json::object()) {
  Json d = {{"schema_version", 1}, {"presets", std::move(presets)}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// Turns a refusal into text so that accepted and refused documents can be compared in the same
// way. Other exception types are not caught here and fail the calling test.
std::string refusal(const Json& doc) {
  try {
    core::normalize_automation_config(doc);
  } catch (const AutomationValidationError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(AutomationConfig, EmptyDocument) {
  // Comparing the compact dump pins the key order as well as the values.
  EXPECT_EQ(util::dump_compact(core::empty_automation_config()),
            R"({"schema_version":1,"revision":0,"enabled":false,"manual_override":false,"active_preset":null,"presets":[]})");
  EXPECT_EQ(core::normalize_automation_config(core::empty_automation_config()), core::empty_automation_config());
}

TEST(AutomationConfig, CanonicalFormSortsAndCleansEverything) {
  // The input is untidy on purpose: a tab inside a name, padded ids, mixed case, and rules,
  // targets and keys out of order. The active preset is also spelled differently from the preset
  // it refers to.
  const Json doc = document(
      Json::array({
          preset("main\tcam", Json::array({
                                  rule(" r2 ", 20, {{"trigger", " Lifter_Called "},
                                                    {"conditions", {{"verdict", "GOOD"}, {"attempt", 2}, {"lift_type", "bench"}}},
                                                    {"targets", Json::array({
                                                                    Json{{"overlay", "none"}, {"camera", " Front "}, {"order", 5}},
                                                                    Json{{"order", 2}, {"camera", "SIDE"}, {"overlay", "auto"}},
                                                                })},
                                                    {"fallback", {{"overlay", "break"}, {"camera", "audience"}}}}),
                                  rule("r1", 10, {{"name", "Ensimmäinen  kamera"}, {"enabled", false}}),
                              })),
          preset("Ärsyke", Json::array({rule("a", 1)})),
          preset("Alku", Json::array({rule("a", 1)})),
      }),
      {{"active_preset", "MAIN CAM"}, {"revision", 4}, {"enabled", true}});
  const Json out = core::normalize_automation_config(doc);
  // "MAIN CAM" finds its preset regardless of case, after that preset's tab has become a space.
  // The result stores the preset's own cleaned spelling, not the reference as typed.
  EXPECT_EQ(out["active_preset"], "main cam");
  EXPECT_EQ(out["revision"], 4);
  ASSERT_EQ(out["presets"].size(), 3u);
  // Presets are sorted by name, so the one given first moves to index 1.
  EXPECT_EQ(out["presets"][0]["name"], "Alku");
  EXPECT_EQ(out["presets"][1]["name"], "main cam");
  EXPECT_EQ(out["presets"][2]["name"], "Ärsyke");
  const Json& rules = out["presets"][1]["rules"];
  // Order 10 puts r1 ahead of r2 although it was given second. Its double space collapses to one,
  // and the omitted conditions and fallback are written out as an empty object and null.
  EXPECT_EQ(util::dump_compact(rules[0]),
            R"({"id":"r1","name":"Ensimmäinen kamera","enabled":false,"order":10,"trigger":"lifter_called","conditions":{},)"
            R"("targets":[{"order":1,"camera":"front","overlay":"active_lifter"}],"fallback":null})");
  // A rule without a name takes its cleaned id, here "r2". Targets are sorted by order but keep
  // their numbers, so 5 and 2 become 2 and 5, not 1 and 2.
  EXPECT_EQ(util::dump_compact(rules[1]),
            R"({"id":"r2","name":"r2","enabled":true,"order":20,"trigger":"lifter_called",)"
            R"("conditions":{"lift_type":"bench","attempt":2,"verdict":"good"},)"
            R"("targets":[{"order":2,"camera":"side","overlay":"auto"},{"order":5,"camera":"front","overlay":"none"}],)"
            R"("fallback":{"camera":"audience","overlay":"break"}})");
  // The canonical form is a fixed point, and the input was not changed.
  EXPECT_EQ(core::normalize_automation_config(out), out);
  // Normalizing works on its own data; the caller's document still holds the raw tab.
  EXPECT_EQ(doc["presets"][0]["name"], "main\tcam");
}

TEST(AutomationConfig, RefusalsNameTheFieldAndTheProblem) {
  struct Case {
    Json doc;
    std::string message;
  };
  // A valid rule list, so that the cases using it can fail only on the preset's name or the active
  // preset.
  const Json ok_rules = Json::array({rule("a", 1)});
  // Unknown fields are reported before missing ones: the second case also lacks schema_version,
  // yet its message names alpha and zeta, in sorted order. Integer checks go by JSON type, so true
  // and 1.0 are refused. Version 2 lies within the integer range and therefore gets the separate
  // "Unsupported" message, while 0 fails the range itself.
  const std::vector<Case> cases = {
      {Json::array(), "automation must be an object."},
      {Json{{"presets", Json::array()}, {"zeta", 1}, {"alpha", 2}}, "automation has unknown field(s): alpha, zeta."},
      {Json::object(), "automation is missing field(s): presets, schema_version."},
      {document(Json::array(), {{"schema_version", 2}}), "Unsupported automation schema_version: 2."},
      {document(Json::array(), {{"schema_version", 0}}),
       "automation.schema_version must be an integer between 1 and 2147483647."},
      {document(Json::array(), {{"schema_version", true}}),
       "automation.schema_version must be an integer between 1 and 2147483647."},
      {document(Json::array(), {{"revision", 1.0}}), "automation.revision must be an integer between 0 and 2147483647."},
      {document(Json::array(), {{"enabled", "yes"}}), "automation.enabled must be a boolean."},
      {document("none"), "automation.presets must contain 0-32 presets."},
      {document(Json::array({preset("Main", ok_rules), preset("MAIN", ok_rules)})),
       "automation.presets has duplicate name: MAIN."},
      {document(Json::array({preset("Main", ok_rules)}), {{"active_preset", "Other"}}),
       "automation.active_preset does not name an existing preset: Other."},
      {document(Json::array({preset("Main#1", ok_rules)})), "automation.presets[0].name contains a forbidden character."},
      {document(Json::array({preset(" \t ", ok_rules)})), "automation.presets[0].name must contain 1-80 printable characters."},
      {document(Json::array({preset("M", Json::array())})), "automation.presets[0].rules must contain 1-64 rules."},
      {document(Json::array({preset("M", Json::array({rule("a", 1), rule("b", 2)}))})),
       "automation.presets[0].rules has duplicate trigger and conditions: b."},
      {document(Json::array({preset("M", Json::array({rule("a", 1), rule("A", 2, {{"enabled", false}})}))})),
       "automation.presets[0].rules has duplicate id: A."},
      {document(Json::array({preset("M", Json::array({rule("a", 1), rule("b", 1, {{"enabled", false}})}))})),
       "automation.presets[0].rules has duplicate order: 1."},
      {document(Json::array({preset("M", Json::array({rule("-x", 1)}))})),
       "automation.presets[0].rules[0].id must be 1-80 characters of ASCII letters, numbers, '.', '_', ':' or '-'."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"trigger", ""}})}))})),
       "automation.presets[0].rules[0].trigger is not allowed: <empty>."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"trigger", " Jump "}})}))})),
       "automation.presets[0].rules[0].trigger is not allowed: jump."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"conditions", {{"attempt", 4}}}})}))})),
       "automation.presets[0].rules[0].conditions.attempt must be an integer between 1 and 3."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"conditions", {{"weather", "sun"}}}})}))})),
       "automation.presets[0].rules[0].conditions has unknown field(s): weather."},
      {document(Json::array({preset(
           "M", Json::array({rule("a", 1, {{"targets", Json::array({Json{{"order", 1}, {"camera", "front camera"}, {"overlay", "auto"}}})}})}))})),
       "automation.presets[0].rules[0].targets[0].camera must be 1-80 characters of ASCII letters, numbers, '.', '_', ':' or '-'."},
      {document(Json::array({preset(
           "M", Json::array({rule("a", 1, {{"targets", Json::array({Json{{"order", 1}, {"camera", "drone"}, {"overlay", "auto"}}})}})}))})),
       "automation.presets[0].rules[0].targets[0].camera is unknown: drone."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"targets", Json::array()}})}))})),
       "automation.presets[0].rules[0].targets must contain 1-8 targets."},
      {document(Json::array({preset("M", Json::array({rule(
           "a", 1, {{"targets", Json::array({Json{{"order", 1}, {"camera", "front"}, {"overlay", "auto"}},
                                             Json{{"order", 2}, {"camera", "FRONT"}, {"overlay", "none"}}})}})}))})),
       "automation.presets[0].rules[0].targets has duplicate camera: front."},
      {document(Json::array({preset("M", Json::array({rule(
           "a", 1, {{"fallback", {{"order", 1}, {"camera", "side"}, {"overlay", "auto"}}}})}))})),
       "automation.presets[0].rules[0].fallback has unknown field(s): order."},
      {document(Json::array({preset("M", Json::array({rule("a", 1, {{"fallback", {{"camera", "front"}, {"overlay", "auto"}}}})}))})),
       "automation.presets[0].rules[0].fallback duplicates target camera: front."},
  };
  // Messages are compared in full, so rewording one in the normalizer means changing its case
  // here. Duplicate names and ids are found regardless of case and reported as the later entry
  // spells them ("MAIN", "A"), whereas cameras are reported in lower case. Ids and orders must be
  // unique even when one of the rules is disabled; the check on trigger and conditions skips
  // disabled rules.
  for (const auto& tc : cases) EXPECT_EQ(refusal(tc.doc), tc.message) << tc.doc.dump();
}

TEST(AutomationConfig, AcceptedEdgeDocuments) {
  // Enabled without an active preset is a valid stored document.
  EXPECT_EQ(refusal(document(Json::array(), {{"enabled", true}})), "(accepted)");
  // A disabled rule may repeat an enabled rule's trigger and conditions.
  EXPECT_EQ(refusal(document(Json::array({preset("M", Json::array({rule("a", 1), rule("b", 2, {{"enabled", false}})}))}))),
            "(accepted)");
  // Letters outside ASCII are name characters.
  EXPECT_EQ(refusal(document(Json::array({preset("Äänet (B) & kamera", Json::array({rule("a", 1)}))}))), "(accepted)");
  // Thirty-two presets are allowed, thirty-three are not.
  Json many = Json::array();
  // The names must differ, or the duplicate check would refuse the document. The rule id "a" can
  // repeat because rule ids need to be unique only within their own preset.
  for (int i = 0; i < 32; ++i) many.push_back(preset("P" + std::to_string(i), Json::array({rule("a", 1)})));
  EXPECT_EQ(refusal(document(many)), "(accepted)");
  // P32 is the thirty-third preset, since counting starts at P0.
  many.push_back(preset("P32", Json::array({rule("a", 1)})));
  EXPECT_EQ(refusal(document(many)), "automation.presets must contain 0-32 presets.");
}

TEST(AutomationConfig, CameraCatalogIsCheckedFirst) {
  // The document is valid in itself, so a refusal below can come only from the camera list.
  const Json doc = core::empty_automation_config();
  auto message = [&](const std::vector<std::string>& cameras) {
    try {
      core::normalize_automation_config(doc, cameras);
    } catch (const AutomationValidationError& e) {
      // Both returns build a std::string because the lambda's return type is deduced and has to be
      // the same in each.
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(message({}), "known_cameras must contain between 1 and 64 cameras.");
  // Camera names are lowered before they are compared, so "A" repeats "a" and is reported as "a".
  EXPECT_EQ(message({"a", "A"}), "known_cameras contains duplicate camera: a.");
  // The index in the message counts from 0, so the second camera is [1].
  EXPECT_EQ(message({"ok", "bad cam"}),
            "known_cameras[1] must be 1-80 characters of ASCII letters, numbers, '.', '_', ':' or '-'.");
  // Sixty-five equal names break two rules, and the duplicate is reported first. Reaching the
  // upper limit on the count therefore takes the distinct names c0 to c64 built below.
  EXPECT_EQ(message(std::vector<std::string>(65, "x")), "known_cameras contains duplicate camera: x.");
  std::vector<std::string> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back("c" + std::to_string(i));
  EXPECT_EQ(message(sixty_five), "known_cameras must contain between 1 and 64 cameras.");
}

// Presets and revision come from the venue, the switches from the competition. "Main" and "MAIN"
// differ only in case, which is enough for a reference inside one document but not across the
// merge.
TEST(AutomationInstallation, MergeKeepsSwitchesOnlyForAnExactlyNamedPreset) {
  const Json venue = document(Json::array({preset("MAIN", Json::array({rule("v", 1)}))}), {{"revision", 9}});
  const Json competition = document(Json::array({preset("Main", Json::array({rule("c", 1)}))}),
                                    {{"active_preset", "Main"}, {"enabled", true}, {"manual_override", true}, {"revision", 5}});
  const Json merged = core::merge_installation_automation(competition, venue);
  EXPECT_EQ(merged["presets"][0]["name"], "MAIN");
  EXPECT_EQ(merged["presets"][0]["rules"][0]["id"], "v");
  EXPECT_EQ(merged["revision"], 9);
  // With no preset spelled exactly "Main" in the venue's list, the selection is cleared and
  // enabled goes off with it. The manual override does not depend on a preset and stays on.
  EXPECT_TRUE(merged["active_preset"].is_null());
  EXPECT_EQ(merged["enabled"], false);
  EXPECT_EQ(merged["manual_override"], true);

  // The same competition with its preset spelled as the venue spells it. Its rule is still "c" and
  // the venue's is "v", so the name alone decides whether the switches survive.
  Json exact = competition;
  exact["active_preset"] = "MAIN";
  exact["presets"] = Json::array({preset("MAIN", Json::array({rule("c", 1)}))});
  const Json kept = core::merge_installation_automation(exact, venue);
  EXPECT_EQ(kept["active_preset"], "MAIN");
  EXPECT_EQ(kept["enabled"], true);

  // Enabled without an active preset is disarmed.
  EXPECT_EQ(core::merge_installation_automation(document(Json::array(), {{"enabled", true}}), venue)["enabled"], false);
}

TEST(AutomationInstallation, MergeAndNewCompetitionFallBackOnInvalidDocuments) {
  const Json competition = document(Json::array({preset("Main", Json::array({rule("c", 1)}))}),
                                    {{"active_preset", "main"}, {"enabled", true}, {"revision", 3}});
  // Schema version 7 is unsupported, so normalizing this document throws; the functions below have
  // to deal with that.
  const Json invalid = document(Json::array(), {{"schema_version", 7}});
  // The expected fallback is the normalized competition, not the raw one: its reference "main" has
  // become "Main".
  const Json own = core::normalize_automation_config(competition);
  EXPECT_EQ(own["active_preset"], "Main");
  // When the venue document is refused, the competition keeps its own presets, switches and
  // revision.
  EXPECT_EQ(core::merge_installation_automation(competition, invalid), own);
  // With both sides unusable the merge falls back to the empty document. A plain string is handled
  // like any other invalid document.
  EXPECT_EQ(core::merge_installation_automation(invalid, "junk"), core::empty_automation_config());

  // A new competition inherits the presets and the revision but starts disarmed: both switches are
  // off and no preset is active, although the source was enabled.
  const Json fresh = core::new_competition_automation(competition);
  EXPECT_EQ(fresh["presets"], own["presets"]);
  EXPECT_EQ(fresh["revision"], 3);
  EXPECT_EQ(fresh["enabled"], false);
  EXPECT_EQ(fresh["manual_override"], false);
  EXPECT_TRUE(fresh["active_preset"].is_null());
  EXPECT_EQ(core::new_competition_automation(invalid), core::empty_automation_config());
  // Reading the installation's document directly does not fall back; the caller has to handle the
  // exception.
  EXPECT_THROW(core::installation_automation_config(invalid), AutomationValidationError);
}

TEST(AutomationRuntime, RepairTable) {
  // Input that is not an object is replaced by the defaults as a whole.
  EXPECT_EQ(core::normalize_automation_runtime("text"), core::default_automation_runtime());
  struct Case {
    Json revision;
    int expected;
  };
  // Numbers lose their fraction, so 3.9 gives 3, but text must be a whole number after trimming:
  // "3.5" gives 0, not 3. Negative values are raised to 0, and values that cannot be read also
  // become 0.
  for (const auto& tc : std::vector<Case>{{-5, 0}, {"12", 12}, {" 12 ", 12}, {3.9, 3}, {"x", 0}, {nullptr, 0},
                                          {false, 0}, {"", 0}, {"3.5", 0}, {7, 7}}) {
    EXPECT_EQ(core::normalize_automation_runtime(Json{{"event_revision", tc.revision}})["event_revision"], tc.expected)
        << tc.revision.dump();
  }
  // Each field is repaired separately: a checkpoint that is an array becomes null, while the
  // well-formed last_result beside it is kept.
  const Json repaired = core::normalize_automation_runtime(
      Json{{"checkpoint", Json::array({1})}, {"last_result", {{"status", "matched"}}}, {"stage_snapshot", "live"}});
  EXPECT_TRUE(repaired["checkpoint"].is_null());
  EXPECT_EQ(repaired["last_result"]["status"], "matched");
  // A snapshot of the wrong type becomes a bare empty object, without the defaults. An empty
  // object given as input, checked next, does get them filled in.
  EXPECT_EQ(repaired["stage_snapshot"], Json::object());
  EXPECT_EQ(core::normalize_automation_runtime(Json{{"stage_snapshot", Json::object()}})["stage_snapshot"]["competition_phase"],
            "setup");
}

TEST(AutomationRuntime, StageSnapshotRepairTable) {
  struct Case {
    Json attempt;
    int expected;
  };
  // Attempts are held between 1 and 3: "7" comes down to 3 and -2 goes up to 1. Fractions are cut,
  // not rounded, so 2.7 gives 2, and unreadable values fall back to 1.
  for (const auto& tc : std::vector<Case>{{"7", 3}, {"x", 1}, {0, 1}, {-2, 1}, {2.7, 2}, {nullptr, 1}, {"", 1}, {3, 3}}) {
    EXPECT_EQ(core::normalized_stage_snapshot(Json{{"attempt", tc.attempt}})["attempt"], tc.expected) << tc.attempt.dump();
  }
  // A phase that is present but blank is trimmed and stays empty; the default "setup" is for a
  // snapshot that has none. The absent competition_type does get its default, "powerlifting".
  const Json s = core::normalized_stage_snapshot(Json{{"competition_phase", "   "}, {"group_id", " g1 "}, {"lift_type", nullptr}});
  EXPECT_EQ(util::dump_compact(s),
            R"({"competition_phase":"","competition_type":"powerlifting","group_id":"g1","lift_type":"","attempt":1,"competitor_id":""})");
  // A value that is not an object is treated as a snapshot with no fields, so the defaults apply.
  EXPECT_EQ(core::normalized_stage_snapshot(42)["competition_phase"], "setup");
}

TEST(MediaContext, HashesTheFileNameWithTheExplicitIdOrTheLegacyTriple) {
  // The hash function is checked on its own first, so that a wrong context below points to the
  // text being hashed and not to the hash.
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-256 works in blocks of 64 bytes, so 1000 characters also exercise carrying state from
  // block to block.
  EXPECT_EQ(util::sha256_hex(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  // A document with its own id gets the bare digest. One identified by name and date gets a
  // "legacy-" prefix, which keeps the two kinds apart. The name has letters outside ASCII, so its
  // encoding affects the digest too.
  EXPECT_EQ(core::media_context(Json{{"media_context_id", "abc-123"}}, "state.json"),
            "5b3411f7819ab94ead9559cad6050b644c2817ab7c4fede8099a6290fea2bb3a");
  EXPECT_EQ(core::media_context(Json{{"media_context_id", ""}, {"name", "Äijä-kisat"}, {"date", "2025-03-01"}}, "state.json"),
            "legacy-45a89a02788fcbf7753d59c9c97ebe2ba178c3cbb7da4a3f569b30102f07dfc4");
}

}  // namespace core_model_automation_config_test
