// The one way of change: the envelope's checks and their order, the
// document commands, two-part events and the competition commands.
#include <gtest/gtest.h>

#include "strength_bench/bench_fixture.hpp"

namespace bench_test {
namespace strength_bench_engine_transition_test {

using namespace strength_bench;

// Commands are sent through transition against one workspace document, and the Bench fixture holds
// that document together with the time and the actor used for the next command. run applies a
// command, while refused and refusal capture the error text or the whole error. An accepted
// command raises the document revision and adds an audit entry; a replayed request does neither.
// Steps within a test build on each other, so moving one changes the state that later expectations
// rely on. The final test reads such a document through the public and control views.
TEST(BenchTransition, EnvelopeChecksRevisionSelectionAndAudit) {
  Bench bench;
  // The empty payload would be refused as well, so getting the revision message shows that the
  // envelope is checked before the command's own fields. As with other integers, true and 1.0 do
  // not pass for 1.
  for (const Json& revision : {Json(true), Json(1.0), Json("3"), Json(-1)}) {
    try {
      transition(bench.doc, "create", Json::object(), revision, Json(), test_uuid(1), Json(0), kSecretary);
      ADD_FAILURE();
    } catch (const BenchError& error) {
      EXPECT_EQ(error.message(), "Revision must be an integer between 0 and 9007199254740991.");
    }
  }
  // With nothing selected, the absent competition is reported ahead of the absent athlete fields.
  EXPECT_EQ(bench.refused("athlete_add", Json::object()), "Create a competition first.");
  bench.create("max");
  EXPECT_EQ(bench.doc.at("revision"), 1);
  const Json& entry = bench.doc.at("audit").at(0);
  // For create, the generated id in the audit is the id of the new competition itself.
  EXPECT_EQ(entry.at("generated_id"), bench.active_id());
  EXPECT_EQ(entry.at("previous_selection"), nullptr);
  EXPECT_EQ(entry.at("competition_revision"), 1);
  EXPECT_EQ(entry.at("actor"), kSecretary);

  const BenchError stale = [&] {
    try {
      // The document is at revision 1 and the selection is right, so the old revision 0 alone
      // causes the conflict.
      transition(bench.doc, "organizer_update", {{"organizer", "Seura"}}, Json(0), bench.doc.at("active_id"),
                 test_uuid(9), Json(1), kSecretary);
    } catch (const BenchError& error) {
      return error;
    }
    return BenchError("accepted");
  }();
  EXPECT_EQ(stale.code(), "stale_revision");
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(stale.message(), "Workspace or selection changed. Reload and review.");
  // Now the revision is current but the selection is null, and that is refused too.
  EXPECT_THROW(transition(bench.doc, "organizer_update", {{"organizer", "S"}}, Json(1), Json(), test_uuid(9), Json(1),
                          kSecretary),
               BenchError);
  EXPECT_THROW(transition(bench.doc, "organizer_update", {{"organizer", "S"}}, Json(1), bench.doc.at("active_id"),
                          "NOT-A-UUID", Json(1), kSecretary),
               BenchError);
  EXPECT_EQ(bench.refused("no_such_command", Json::object()), "Unknown command.");
  bench.run("organizer_update", {{"organizer", "Seura"}});
  // Two accepted commands, two audit entries, revision 2: the refusals in between left no trace in
  // either count.
  EXPECT_EQ(bench.doc.at("revision"), bench.doc.at("audit").size());
  // An update creates nothing, so its generated id stays null.
  EXPECT_EQ(bench.doc.at("audit").at(1).at("generated_id"), nullptr);
}

TEST(BenchTransition, CreateSelectAndTwoPartEvents) {
  Bench bench;
  Json payload{{"name", "Tapahtuma"}, {"date", "2026-05-16"}, {"discipline", "max"}, {"pilot_acknowledged", true}};
  // Each entry changes one thing in a valid payload. Repetitions then maximum is a permitted
  // order, but not here, since the first part must match the discipline "max". The flag must be a
  // real true, not 1, and 30 February has the right shape but is no date.
  const std::vector<std::pair<Json, std::string>> refusals{
      {{{"parts", {"max", "max"}}}, "Choose maximum then repetitions, or repetitions then maximum."},
      {{{"parts", {"reps", "max"}}}, "Choose maximum then repetitions, or repetitions then maximum."},
      {{{"pilot_acknowledged", 1}}, "Acknowledge the pilot limitations."},
      {{{"discipline", "team"}}, "Only individual max/reps competitions are supported."},
      {{{"date", "2026-02-30"}}, "Date must be YYYY-MM-DD."},
      {{{"date", "1899-12-31"}}, "Competition year is outside pilot limits."},
      {{{"live_results_enabled", "yes"}}, "Invalid LIVE setting."},
      {{{"extra", 1}}, "Unknown command field(s)."}};
  for (const auto& [change, message] : refusals) {
    // A fresh copy per case keeps one bad field from leaking into the next.
    Json changed = payload;
    for (auto& item : change.items()) changed[item.key()] = item.value();
    EXPECT_EQ(bench.refused("create", changed), message) << change.dump();
  }
  payload["parts"] = {"max", "reps"};
  bench.run("create", payload);
  const std::string first = bench.active_id();
  // The second part's id is derived from the first, so it can be computed here instead of being
  // looked up.
  const std::string second = uuid5(first, "second-part");
  // An assertion rather than an expectation, because the lookups below would throw without this
  // entry.
  ASSERT_TRUE(bench.doc.at("competitions").contains(second));
  EXPECT_EQ(bench.doc.at("events").at(first).at("part_ids"), Json::array({first, second}));
  EXPECT_EQ(bench.doc.at("competitions").at(second).at("discipline"), "reps");
  EXPECT_EQ(bench.doc.at("competitions").at(second).at("revision"), 0);
  validate_events(bench.doc);

  // The switch is sent while the first part is selected, yet it reaches the second part as well.
  bench.run("live_results", {{"enabled", false}});
  EXPECT_EQ(bench.doc.at("competitions").at(second).at("live_results_enabled"), false);
  EXPECT_EQ(bench.refused("select", {{"target_id", first}}), "Competition is already selected.");
  // select cannot be used to skip next_part, which is what opens the second part and carries the
  // athletes over.
  EXPECT_EQ(bench.refused("select", {{"target_id", second}}),
            "Use the confirmed part transition before opening the second part.");
  EXPECT_EQ(bench.refused("next_part", {{"confirm", true}, {"athletes", Json::array()}}),
            "Finish the first part before continuing to the second part.");

  bench.add("Eka Nostaja", 1, "80", "100");
  bench.add("Toka Nostaja", 2, "90", "100");
  bench.start();
  // Two athletes with three attempts each make six passes, the least that lets the part be
  // completed.
  for (int i = 0; i < 6; ++i) bench.verdict("pass", "Luopui");
  bench.run("complete", {{"confirm", true}});
  // Keep the old id now: after the transfer, position 0 refers to the second part's roster.
  const std::string carried = bench.athlete_id(0);
  bench.run("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", carried}}}}});
  EXPECT_EQ(bench.active_id(), second);
  // The transfer is booked under the part it opens, not the one it was sent from.
  EXPECT_EQ(bench.doc.at("audit").back().at("competition_id"), second);
  const Json& moved = bench.athlete(0);
  const std::string new_id = bench.doc.at("audit").back().at("generated_id").get<std::string>();
  // The new athlete id is derived from the transfer's generated id and the old athlete id, so the
  // same person has a different id in each part.
  EXPECT_EQ(moved.at("id"), uuid5(new_id, carried));
  EXPECT_EQ(moved.at("attempts").at(0).at("load"), "80");  // the repetition load of 80 kg
  // The part has its own counter, separate from the document's. It began at 0 and has risen once
  // in total, although the LIVE switch and the transfer both changed the part.
  EXPECT_EQ(bench.competition().at("revision"), 1);
  validate_events(bench.doc);

  bench.run("select", {{"target_id", first}});
  // Going back to look at the first part is allowed, but ordinary changes there are refused once
  // the second part is open.
  EXPECT_EQ(bench.refused("organizer_update", {{"organizer", "X"}}), "Earlier event parts are read-only.");
  // The first part is complete by now, yet a second transfer gets the same refusal as an
  // unfinished part, so athletes cannot be carried over twice.
  EXPECT_EQ(bench.refused("next_part", {{"confirm", true}, {"athletes", Json::array()}}),
            "Finish the first part before continuing to the second part.");
  bench.run("live_results", {{"enabled", true}});  // still allowed on the earlier part
}

TEST(BenchTransition, NextPartChecksEveryAthlete) {
  Bench bench;
  bench.create("reps", Json::array({"reps", "max"}));
  bench.add("Eka Nostaja", 1, "80");
  bench.start();
  // Repetitions have one attempt per athlete, so a single pass ends this part.
  bench.verdict("pass", "Luopui");
  bench.run("complete", {{"confirm", true}});
  const Json id = bench.athlete_id(0);
  EXPECT_EQ(bench.refused("next_part", {{"confirm", false}, {"athletes", Json::array()}}), "Confirm the event part transition.");
  // Both entries are valid alone; the repeated id is what is refused.
  EXPECT_EQ(bench.refused("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", id}, {"opener", "100"}}, {{"athlete_id", id}, {"opener", "100"}}}}}),
            "An athlete can be transferred only once.");
  // Moving into maximum needs an opener for each athlete, held to the usual 2.5 kg steps; 101 is
  // 40.4 steps.
  EXPECT_EQ(bench.refused("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", id}, {"opener", "101"}}}}}),
            "Pilot loads must be at least 25 kg in 2.5 kg steps.");
  // This entry has no opener either, so the unknown id is found before the opener is looked at.
  EXPECT_EQ(bench.refusal("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", test_uuid(77)}}}}}).code(), "not_found");
  // The same transfer now succeeds, which shows that the refused tries left the document usable.
  bench.run("next_part", {{"confirm", true}, {"athletes", {{{"athlete_id", id}, {"opener", "100"}}}}});
  EXPECT_EQ(bench.athlete(0).at("attempts").at(0).at("load"), "100");
}

TEST(BenchCommands, MaxDeclarationsAndVerdicts) {
  Bench bench;
  bench.create("max");
  bench.add("Eka Nostaja", 1, "80", "100");
  EXPECT_EQ(bench.refused("athlete_add", {{"name", "Toka Nostaja"}, {"gender", "M"}, {"birth_year", 1980},
                                          {"bodyweight", "90"}, {"age_class", "open"}, {"lot", 1}, {"opener", "100"}}),
            "Drawn lot is already assigned.");
  // With no opener given, the absent value is refused with the weight type message, the same one a
  // JSON null gets.
  EXPECT_EQ(bench.refused("athlete_add", {{"name", "Toka Nostaja"}, {"gender", "M"}, {"birth_year", 1980},
                                          {"bodyweight", "90"}, {"age_class", "open"}, {"lot", 2}}),
            "Send weights as decimal strings, never JSON floats.");
  bench.add("Toka Nostaja", 2, "90", "110");
  bench.run("ready", {{"confirm", true}});
  const std::string eka = bench.athlete_id(0);
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 1}, {"load", "100"}}), "Load is unchanged.");
  // 102.5 is a valid load, but an opener can only go down at this stage.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 1}, {"load", "102.5"}}),
            "Opener may only decrease before this flight starts.");
  EXPECT_EQ(bench.refused("athlete_add", {{"name", "Myöhäinen"}, {"gender", "M"}, {"birth_year", 1980},
                                          {"bodyweight", "90"}, {"age_class", "open"}, {"lot", 3}, {"opener", "100"}}),
            "Weigh-in/roster is locked after ready.");
  bench.run("start", {{"confirm", true}});
  // start also makes the first call, and 100 comes before 110.
  EXPECT_EQ(bench.competition().at("active").at("athlete_id"), eka);
  // Lowering an opener was possible before the start; being on the platform now blocks it.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 1}, {"load", "97.5"}}), "Called load cannot be changed.");

  bench.run("clock_start", {{"call_id", bench.call_id()}});
  // A running clock blocks the verdict, so clock_stop has to come first.
  EXPECT_EQ(bench.refused("confirm_attempt", {{"call_id", bench.call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "good"}}),
            "Stop the clock explicitly before confirming.");
  EXPECT_EQ(bench.refused("clock_start", {{"call_id", bench.call_id()}}), "Clock may only start once for a call.");
  // The call id ties a clock command to one call; an id that does not match the active call is a
  // conflict, not a plain validation error.
  EXPECT_EQ(bench.refusal("clock_stop", {{"call_id", test_uuid(99)}}).code(), "active_conflict");
  bench.run("clock_stop", {{"call_id", bench.call_id()}});
  EXPECT_EQ(bench.refused("confirm_attempt", {{"call_id", bench.call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "bad"}}),
            "Rejected or passed attempts require a reason.");
  bench.verdict("good");
  const Json& second_slot = bench.athlete(0).at("attempts").at(1);
  // A good lift at 100 opens the next slot at 100 + 2.5. This default is only a proposal while the
  // declaration is open.
  EXPECT_EQ(second_slot.at("load"), "102.5");
  EXPECT_EQ(second_slot.at("origin"), "default");
  EXPECT_EQ(second_slot.at("declaration_open"), true);
  // The clock is kept with the judged attempt, so the stop time can still be read after the call
  // has ended.
  EXPECT_EQ(bench.athlete(0).at("attempts").at(0).at("clock").at("stopped_at_ms"), bench.now_ms);
  // After success at 100 the least permitted load is 102.5, so repeating 100 is refused.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 2}, {"load", "100"}}),
            "Pilot policy: do not lower a prior attempt; increase after success by at least 2.5 kg.");
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "110"}}),
            "Previous attempt must be confirmed first.");
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 2}, {"load", "102.5"}});  // confirms the open slot
  // Declaring the proposed load is accepted in an open slot, unlike the unchanged opener above,
  // and it closes the slot without counting as a change.
  EXPECT_EQ(bench.athlete(0).at("attempts").at(1).at("changes"), 0);
  // Once closed, a second attempt cannot be altered; the two later changes belong to the third
  // attempt.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 2}, {"load", "105"}}),
            "Declaration is closed or the two third-attempt changes are used.");
  EXPECT_EQ(bench.refused("complete", {{"confirm", true}}), "Unfinished attempts remain.");

  bench.verdict("bad", "Peppu irti");  // Toka's opener at 110
  // After a bad attempt the next slot opens at the same load.
  const std::string toka = bench.athlete_id(1);
  EXPECT_EQ(bench.athlete(1).at("attempts").at(1).at("load"), "110");
  // Round two starts with 102.5, ahead of the 110 that the failed opener carried over.
  bench.run("call_next", Json::object());
  bench.verdict("good");  // Eka 102.5 in round two
  // After a failure the same 110 may be repeated, but 107.5 would go below it.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", toka}, {"attempt", 2}, {"load", "107.5"}}),
            "Pilot policy: do not lower a prior attempt; increase after success by at least 2.5 kg.");
  // The first declaration fills the open slot, the next two use up both changes, and a fourth is
  // refused.
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "110"}});
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "112.5"}});
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "115"}});
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "117.5"}}),
            "Declaration is closed or the two third-attempt changes are used.");
  // Withdrawal reasons go through the shared text check, so an empty one gets its general message.
  EXPECT_EQ(bench.refused("withdraw", {{"athlete_id", toka}, {"reason", ""}}), "Withdrawal reason is missing, too long or contains control characters.");
}

TEST(BenchCommands, RoundFloorFollowsJudgedAndCalledAttempts) {
  Bench bench;
  bench.create("max");
  bench.add("Eka Nostaja", 1, "80", "100");
  bench.add("Toka Nostaja", 2, "90", "100");
  bench.start();
  // Equal loads go by lot, so both lift 100 before either lifts 102.5.
  for (int i = 0; i < 4; ++i) bench.verdict("good");  // both at 100, then both at 102.5
  const std::string eka = bench.athlete_id(0);
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "115"}});  // first change of a closed slot
  // A declaration in an open slot leaves this at 0; here the slot had closed, so the very first
  // declaration uses one of the two changes.
  EXPECT_EQ(bench.athlete(0).at("attempts").at(2).at("changes"), 1);
  bench.run("declare", {{"athlete_id", bench.athlete_id(1)}, {"attempt", 3}, {"load", "110"}});
  bench.run("call_next", Json::object());  // Toka's third at 110 is on the platform
  const std::string floor = "The bar cannot decrease within a round.";
  // 107.5 is above this athlete's last good lift of 102.5 by more than 2.5 kg, so their own
  // minimum allows it. The called 110 on the platform is what sets the floor.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "107.5"}}), floor);
  EXPECT_EQ(bench.athlete(0).at("attempts").at(2).at("changes"), 1);  // the counted change went with the refusal
  bench.verdict("good");
  // The floor remains after the verdict: a judged 110 holds the bar just as a called one does.
  EXPECT_EQ(bench.refused("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "107.5"}}), floor);
  // Going down from 115 is fine as long as the load stays at or above 110, and it uses the second
  // change.
  bench.run("declare", {{"athlete_id", eka}, {"attempt", 3}, {"load", "112.5"}});
  EXPECT_EQ(bench.athlete(0).at("attempts").at(2).at("changes"), 2);
}

TEST(BenchCommands, RosterEditsWithdrawalsAndCompletion) {
  Bench bench;
  bench.create("reps");
  // 90 is exactly the load that would be calculated, yet it is refused: sending an opener at all
  // is the error.
  EXPECT_EQ(bench.refused("athlete_add", {{"name", "A B"}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "90"},
                                          {"age_class", "open"}, {"lot", 1}, {"opener", "90"}}),
            "Repetition loads are calculated, not declared.");
  bench.run("athlete_add", {{"name", "Eka Nostaja"}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "90"},
                            {"age_class", "open"}, {"lot", 1}, {"club", "Seura"}, {"bench_rack", 7}});
  const std::string eka = bench.athlete_id(0);
  EXPECT_EQ(bench.refused("ready", {{"confirm", true}, {"x", 1}}), "Unknown command field(s).");
  bench.run("withdraw", {{"athlete_id", eka}, {"reason", "Sairas"}});
  // The only athlete has withdrawn, so nobody eligible is left.
  EXPECT_EQ(bench.refused("ready", {{"confirm", true}}), "Ready requires an unfinished roster with eligible athletes.");
  bench.run("athlete_edit", {{"athlete_id", eka}, {"reason", "Punnitus korjattu"}, {"name", "Eka Nostaja"},
                             {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "95"}, {"age_class", "open"}, {"lot", 1}});
  // Editing before ready brings a withdrawn athlete back into the roster.
  EXPECT_EQ(bench.athlete(0).at("withdrawn"), false);
  // The edit did not mention club or rack, and fields left out keep their old values.
  EXPECT_EQ(bench.athlete(0).at("club"), "Seura");
  EXPECT_EQ(bench.athlete(0).at("bench_rack"), 7);
  // The load is calculated again from the corrected weight: 95 is 38 full steps.
  EXPECT_EQ(bench.athlete(0).at("attempts").at(0).at("load"), "95");
  // An explicit null clears the rack, in contrast to leaving the field out.
  bench.run("rack_update", {{"athlete_id", eka}, {"bench_rack", nullptr}, {"bench_blocks_cm", 10}});
  EXPECT_EQ(bench.athlete(0).at("bench_rack"), nullptr);
  EXPECT_EQ(bench.athlete(0).at("bench_blocks_cm"), 10);
  EXPECT_EQ(bench.refused("rack_update", {{"athlete_id", eka}, {"bench_blocks_cm", 7}}), "Invalid bench blocks height.");
  // The roster is valid by now, but ready has not been given, so start is refused. The fixture's
  // start below gets past this point.
  EXPECT_EQ(bench.refused("start", {{"confirm", true}}), "Start requires ready and explicit confirmation.");
  bench.start();
  EXPECT_EQ(bench.refused("withdraw", {{"athlete_id", eka}, {"reason", "x"}}),
            "Confirm/pass the active attempt before withdrawing.");
  EXPECT_EQ(bench.refused("confirm_attempt", {{"call_id", bench.call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "good"}}),
            "Enter and review the repetition counts first.");
  // Five invalid out of five is allowed; the upper limit is the total itself, which is why the
  // next entry with six is refused.
  bench.run("reps_entry", {{"call_id", bench.call_id()}, {"total", 5}, {"invalid", 5}, {"disqualified", true}});
  EXPECT_EQ(bench.refused("reps_entry", {{"call_id", bench.call_id()}, {"total", 5}, {"invalid", 6}, {"disqualified", true}}),
            "Distinct invalid reps must be an integer between 0 and 5.");
  // The refused entry did not replace the earlier one, whose disqualification flag still rules out
  // a good verdict.
  EXPECT_EQ(bench.refused("confirm_attempt", {{"call_id", bench.call_id()}, {"confirm", true}, {"referee", "T"}, {"verdict", "good"}}),
            "Verdict must agree with the referee's whole-set disqualification flag.");
  EXPECT_EQ(bench.refused("complete", {{"confirm", true}}), "Unfinished attempts remain.");
  bench.verdict("bad", "Koko sarja hylätty");
  // No second slot opens after a failed set, so nothing is left to call.
  EXPECT_EQ(bench.athlete(0).at("attempts").size(), 1u);
  EXPECT_EQ(bench.refused("call_next", Json::object()), "No attempts remain.");
  bench.run("complete", {{"confirm", true}});
  EXPECT_EQ(bench.refused("rack_update", {{"athlete_id", eka}}), "Completed competition settings cannot be changed.");
  // Completion locks racks and similar settings, but the organizer can still be corrected.
  bench.run("organizer_update", {{"organizer", "Seura"}});
}

TEST(BenchCommands, TopPauseClockAndReplays) {
  Bench bench;
  bench.create("reps");
  bench.add("Eka Nostaja", 1, "90");
  bench.start();
  const std::string first_id = "request-0000000001";
  bench.run("top_pause_start", bench.top_pause("top_pause_start", first_id));
  EXPECT_EQ(bench.competition().at("active").at("top_pause").at("generation"), 1);
  // A copy, not a reference, so that the replay can be compared with the state before it.
  const Json after_start = bench.doc;

  // The same request again: the document comes back unchanged.
  const Json replay = transition(bench.doc, "top_pause_start", bench.top_pause("top_pause_start", first_id),
                                 Json(after_start.at("revision").get<int>() - 1), bench.doc.at("active_id"),
                                 test_uuid(500), Json(bench.now_ms), kSecretary);
  EXPECT_EQ(replay, after_start);
  // The same id for something else.
  try {
    // The added reason changes the payload, and an id is bound to the exact command it was first
    // used with.
    transition(bench.doc, "top_pause_start", bench.top_pause("top_pause_start", first_id, {{"reason", "x"}}),
               Json(after_start.at("revision").get<int>() - 1), bench.doc.at("active_id"), test_uuid(501),
               Json(bench.now_ms), kSecretary);
    ADD_FAILURE();
  } catch (const BenchError& error) {
    EXPECT_EQ(error.code(), "idempotency_conflict");
    EXPECT_EQ(error.message(), "Request ID was already used for a different command.");
  }

  // A new id makes this a real second start, and a running pause must be reset or resumed first.
  const BenchError twice = bench.refusal("top_pause_start", bench.top_pause("top_pause_start", "request-0000000002"));
  EXPECT_EQ(twice.code(), "clock_state");
  EXPECT_EQ(twice.status(), 409);
  EXPECT_EQ(twice.message(), "Reset/resume the upper pause before starting again.");
  EXPECT_EQ(bench.refused("top_pause_start", bench.top_pause("top_pause_start", "short")), "Invalid request ID.");
  // Running: a resume needs no confirmation.
  bench.run("top_pause_resume", bench.top_pause("top_pause_resume", "request-0000000003"));
  bench.run("top_pause_start", bench.top_pause("top_pause_start", "request-0000000004"));
  // Five seconds is the whole pause, and reaching the deadline already counts as expired.
  bench.now_ms += 5000;  // expired
  // Once the pause has run out, undoing it is a correction by the judge and needs confirmation and
  // a reason.
  const BenchError unconfirmed = bench.refusal("top_pause_resume", bench.top_pause("top_pause_resume", "request-0000000005"));
  EXPECT_EQ(unconfirmed.code(), "confirmation_required");
  EXPECT_EQ(unconfirmed.message(), "Confirm the judge's clock correction.");
  // This refusal does not use up its request id: the same one is accepted in the next command.
  EXPECT_EQ(bench.refused("top_pause_reset", bench.top_pause("top_pause_reset", "request-0000000005", {{"confirm", true}})),
            "Judge correction reason must be text.");
  bench.run("top_pause_resume",
            bench.top_pause("top_pause_resume", "request-0000000005", {{"confirm", true}, {"reason", "Tuomarin korjaus"}}));
  // Start, resume, start, resume: one generation for each accepted command, while the replay and
  // the refusals added none.
  EXPECT_EQ(bench.competition().at("active").at("top_pause").at("generation"), 4);
  // A start has nothing to confirm, so the extra field itself is refused.
  EXPECT_EQ(bench.refused("top_pause_start", bench.top_pause("top_pause_start", "request-0000000006", {{"confirm", true}})),
            "Unknown command field(s).");
  // With no pause running, a time slightly earlier than the last command is accepted for a start.
  bench.now_ms -= 1;
  bench.run("top_pause_start", bench.top_pause("top_pause_start", "request-0000000007"));
  // Now the time lies before the running pause's own start, which is refused as a clock state
  // error.
  bench.now_ms -= 10;
  EXPECT_EQ(bench.refusal("top_pause_resume", bench.top_pause("top_pause_resume", "request-0000000008")).code(), "clock_state");

  bench.actor = Json{{"username", "punnitsija"}, {"role", "weighin"}};
  // Time is put back to the moment of the start, so the refusal below comes from the role and not
  // from the clock.
  bench.now_ms += 10;
  EXPECT_EQ(bench.refusal("top_pause_resume", bench.top_pause("top_pause_resume", "request-0000000009")).code(), "forbidden");
}

TEST(BenchViews, PublicAndControlViews) {
  Bench bench;
  const Json empty = public_view(bench.doc);
  EXPECT_EQ(empty, (Json{{"revision", 0}, {"active_id", nullptr}, {"competition", nullptr}, {"sport", nullptr}}));
  // Club names are percent-encoded as one path segment: a slash becomes %2F instead of splitting
  // the path, and Ä is written as its two UTF-8 bytes.
  EXPECT_EQ(organizer_logo_url("Penkkiseura Esimerkki"), "/api/public/clubs/Penkkiseura%20Esimerkki/logo");
  EXPECT_EQ(organizer_logo_url("A/B"), "/api/public/clubs/A%2FB/logo");
  EXPECT_EQ(organizer_logo_url("Ä"), "/api/public/clubs/%C3%84/logo");

  bench.create("reps", Json::array({"reps", "max"}));
  bench.add("Eka Nostaja", 1, "90");
  bench.start();
  bench.run("reps_entry", {{"call_id", bench.call_id()}, {"total", 5}, {"invalid", 1}, {"disqualified", false}});
  bench.run("top_pause_start", bench.top_pause("top_pause_start", "request-0000000001"));
  // Only the fixture's time moves; no command is run, so the newest audit entry still carries the
  // time of the pause start.
  bench.now_ms += 1200;
  const Json shown = public_view(bench.doc);  // at the newest audit entry
  EXPECT_EQ(shown.at("competition").at("active").at("top_pause").at("status"), "running");
  // Measured at the start itself, the full 5000 ms remain. The call below passes the current time
  // and gets 5000 - 1200 = 3800.
  EXPECT_EQ(shown.at("competition").at("active").at("top_pause").at("remaining_ms"), 5000);
  EXPECT_EQ(public_view(bench.doc, bench.now_ms).at("competition").at("active").at("top_pause").at("remaining_ms"), 3800);
  EXPECT_EQ(shown.at("event").at("parts").size(), 2u);
  EXPECT_EQ(shown.at("event").at("finished"), false);
  // The public rows leave out the tie value, which the control view shows for the same athlete.
  EXPECT_FALSE(shown.at("competition").at("results").at(0).contains("tie_value"));
  // Entered counts are a draft until the verdict, so the public sees no accepted repetitions yet;
  // the draft itself appears in the control view.
  EXPECT_EQ(shown.at("competition").at("results").at(0).at("attempts").at(0).at("accepted_reps"), nullptr);

  const Json control = control_view(bench.doc, bench.now_ms, "https://example.test/saannot/");
  EXPECT_EQ(control.at("competitions").size(), 1u);  // the unopened second part is not listed
  EXPECT_EQ(control.at("pilot_policies").size(), 7u);
  EXPECT_EQ(control.at("rules_snapshot"), "2026-04-23/pilot-1");
  EXPECT_EQ(control.at("competition").at("athletes").at(0).at("attempts").at(0).at("draft").at("total"), 5);
  EXPECT_TRUE(control.at("competition").at("results").at(0).contains("tie_value"));
  EXPECT_EQ(control.at("competition").at("active").at("top_pause").at("remaining_ms"), 3800);
  EXPECT_EQ(control.at("rules").at("weight_classes").at("max").at("F"), Json::array({47, 52, 57, 63, 72, 84}));

  // Enough commands to overflow the audit list shown to control. The view keeps the latest 100,
  // oldest first, so its last entry has the document's current revision.
  for (int i = 0; i < 150; ++i) bench.run("organizer_update", {{"organizer", "Seura " + std::to_string(i)}});
  const Json audit = control_view(bench.doc).at("audit");
  EXPECT_EQ(audit.size(), 100u);
  EXPECT_EQ(audit.back().at("revision"), bench.doc.at("revision"));
}

}  // namespace strength_bench_engine_transition_test
}  // namespace bench_test
