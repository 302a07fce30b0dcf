/*
 * Applies one named command to a competition's JSON record, in place. The phase moves from empty
 * through ready and live to complete, and decides which commands are accepted. While live, one
 * call at a time is active: clock, repetition and pause commands work on it, and confirm_attempt
 * stores the verdict and clears it so that the next can be called. A refused command throws,
 * sometimes after a first write, so the caller must discard the record it passed in when that
 * happens.
 */
#include <algorithm>

#include "strength_bench/engine/engine.hpp"

namespace strength_bench {

namespace {

// The reference points into the JSON value and is valid only as long as that value is. A value
// that is no string throws.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

const std::string& phase(const Json& competition) { return text(competition.at("phase")); }

bool in_phase(const Json& competition, std::initializer_list<std::string_view> phases) {
  return std::find(phases.begin(), phases.end(), phase(competition)) != phases.end();
}

bool is_max(const Json& competition) { return text(competition.at("discipline")) == "max"; }

void require_live(const Json& competition) { ensure(phase(competition) == "live", "Competition is not live."); }

// Adding and editing share these lists, so a new roster field has to be entered only once.
const std::vector<std::string> kAthleteRequired{"name", "gender", "birth_year", "bodyweight", "age_class", "lot"};
const std::vector<std::string> kAthleteOptional{"club",       "hometown",     "opener",          "bench_rack",
                                                "bench_safety", "bench_blocks_cm", "bench_handoff"};

// An edit passes the athlete's own id so that keeping the same lot is no conflict; an addition
// passes null. Withdrawn athletes are compared too, so their lots stay taken.
void ensure_lot_free(const Json& competition, const Json& lot, const Json* except_id) {
  for (const Json& athlete : competition.at("athletes")) {
    if (except_id && athlete.at("id") == *except_id) continue;
    ensure(athlete.at("lot") != lot, "Drawn lot is already assigned.");
  }
}

// Steps shared by athlete_add and athlete_edit: the phase, no declared
// repetition load, and the record built from the payload.
Json roster_record(const Json& competition, const Json& payload) {
  ensure(phase(competition) == "empty", "Weigh-in/roster is locked after ready.");
  ensure(is_max(competition) || !payload.contains("opener"), "Repetition loads are calculated, not declared.");
  return _athlete_data(competition, payload);
}

void athlete_add(Json& competition, const Json& payload, const std::string& new_id) {
  fields(payload, kAthleteRequired, kAthleteOptional);
  Json record = roster_record(competition, payload);
  ensure_lot_free(competition, record.at("lot"), nullptr);
  Json& athletes = competition.at("athletes");
  // Checked before the push, so the list can reach MAX_ATHLETES but not pass it.
  ensure(athletes.size() < MAX_ATHLETES, "A competition can contain at most 200 athletes.");
  for (const Json& athlete : athletes) ensure(athlete.at("id") != Json(new_id), "Internal ID collision.");
  Json athlete{{"id", new_id}};
  for (auto& item : record.items()) athlete[item.key()] = item.value();
  athletes.push_back(std::move(athlete));
}

// Builds the record twice. The first pass checks the payload as sent and supplies the lot for the
// duplicate test; the second, from the payload filled up with current values, is the one stored.
// The reason must be given but is not written to the athlete here.
void athlete_edit(Json& competition, const Json& payload) {
  std::vector<std::string> required = kAthleteRequired;
  required.push_back("athlete_id");
  required.push_back("reason");
  fields(payload, required, kAthleteOptional);
  Json record = roster_record(competition, payload);
  Json& athlete = _athlete(competition, payload.at("athlete_id"));
  ensure_lot_free(competition, record.at("lot"), &athlete.at("id"));
  text_value(payload.at("reason"), "Clerical correction reason", 300);
  // Keys the correction does not carry keep the athlete's current values.
  Json merged = payload;
  for (const char* key : {"club", "hometown"}) {
    if (!merged.contains(key)) merged[key] = athlete.at(key);
  }
  for (std::string_view key : BENCH_SETUP_FIELDS) {
    const std::string name(key);
    if (!merged.contains(name) && athlete.contains(name)) merged[name] = athlete.at(name);
  }
  record = _athlete_data(competition, merged);
  // The id is kept because other commands find the athlete by it. All other keys come from the new
  // record.
  Json rebuilt{{"id", athlete.at("id")}};
  for (auto& item : record.items()) rebuilt[item.key()] = item.value();
  athlete = std::move(rebuilt);
}

// Unlike a roster edit, this is allowed until the competition is complete. Sent values are laid
// over the stored ones, so _bench_setup sees the resulting setup as a whole and not only the part
// that changed.
void rack_update(Json& competition, const Json& payload) {
  fields(payload, {"athlete_id"}, {"bench_rack", "bench_safety", "bench_blocks_cm", "bench_handoff"});
  ensure(phase(competition) != "complete", "Completed competition settings cannot be changed.");
  Json& athlete = _athlete(competition, payload.at("athlete_id"));
  Json merged = Json::object();
  for (std::string_view key : BENCH_SETUP_FIELDS) {
    const std::string name(key);
    if (payload.contains(name)) {
      merged[name] = payload.at(name);
    } else if (athlete.contains(name)) {
      merged[name] = athlete.at(name);
    }
  }
  const Json setup = _bench_setup(merged);
  for (const auto& item : setup.items()) athlete[item.key()] = item.value();
}

// Sets the load of an attempt not yet confirmed. The opener follows its own rule; later attempts
// must respect the athlete's previous load, the number of changes left and the bar's progress in
// the round. Loads are compared as integers from decimal_weight, so there is no rounding in the
// comparisons.
void declare(Json& competition, const Json& payload) {
  fields(payload, {"athlete_id", "attempt", "load"});
  ensure(is_max(competition) && in_phase(competition, {"empty", "ready", "live"}),
         "Declarations are only available in unfinished max competitions.");
  Json& athlete = _athlete(competition, payload.at("athlete_id"));
  ensure(!athlete.at("withdrawn").get<bool>(), "Athlete is withdrawn.");
  const std::int64_t number = integer(payload.at("attempt"), "Attempt", 1, 3);
  Json& attempts = athlete.at("attempts");
  // confirm_attempt appends the next slot, so a slot that does not exist yet means the attempt
  // before it has no verdict.
  ensure(number <= static_cast<std::int64_t>(attempts.size()), "Previous attempt must be confirmed first.");
  Json& slot = attempts.at(static_cast<std::size_t>(number - 1));
  ensure(slot.at("verdict").is_null(), "Attempt is already confirmed.");
  const Json& active = competition.at("active");
  ensure(active.is_null() || active.at("athlete_id") != athlete.at("id") || active.at("attempt") != Json(number),
         "Called load cannot be changed.");
  const std::string load_text = maximum_load(payload.at("load"));
  const std::int64_t load = decimal_weight(Json(load_text));
  const bool open = slot.at("declaration_open").get<bool>();
  // An open slot holds a load filled in by default, and declaring that same load is a valid
  // choice. Once closed, a change must really change something.
  ensure(open || load != decimal_weight(slot.at("load")), "Load is unchanged.");
  // The opener can only go down, and only before the start, so neither the round's floor nor the
  // change counter applies to it.
  if (number == 1) {
    ensure(in_phase(competition, {"empty", "ready"}) && load < decimal_weight(slot.at("load")),
           "Opener may only decrease before this flight starts.");
  } else {
    const Json& previous = attempts.at(static_cast<std::size_t>(number - 2));
    const bool previous_good = previous.at("verdict") == Json("good");
    // After a good 100 kg the minimum is 102.5 kg; after a failed or passed 100 kg it is 100 kg
    // again.
    const std::int64_t minimum = decimal_weight(previous.at("load")) + (previous_good ? STEP_MILLI : 0);
    ensure(load >= minimum, "Pilot policy: do not lower a prior attempt; increase after success by at least 2.5 kg.");
    // A declaration made while the slot is open is not counted. After that a second attempt is
    // final, while a third may change at counts 0 and 1 and is refused at 2.
    if (!open) {
      const std::int64_t changes = slot.at("changes").get<std::int64_t>();
      ensure(number == 3 && changes < 2, "Declaration is closed or the two third-attempt changes are used.");
      // Written before the floor check below, so a refusal there leaves the counter raised in this
      // record.
      slot["changes"] = changes + 1;
    }
    // The floor is the heaviest load of this round already confirmed or now called, whatever the
    // verdict. With 100 and 105 kg confirmed and 110 kg called, 107.5 kg is refused and 110 kg is
    // accepted.
    std::int64_t floor = 0;
    for (const Json& other : competition.at("athletes")) {
      const Json& other_attempts = other.at("attempts");
      // This athlete has not reached the round and so cannot raise the floor.
      if (static_cast<std::int64_t>(other_attempts.size()) < number) continue;
      const Json& same = other_attempts.at(static_cast<std::size_t>(number - 1));
      if (!same.at("verdict").is_null()) floor = std::max(floor, decimal_weight(same.at("load")));
    }
    if (!active.is_null() && active.at("attempt") == Json(number)) {
      floor = std::max(floor, decimal_weight(active.at("load")));
    }
    ensure(load >= floor, "The bar cannot decrease within a round.");
  }
  slot["load"] = load_text;
  // Closing the slot makes any later declaration count as a change.
  slot["declaration_open"] = false;
  slot["origin"] = "declared";
}

// A call's clock runs once: one start, then one stop, with no restart. Both commands name the
// call, which ties them to the active attempt.
void clock_command(Json& competition, std::string_view command, const Json& payload, std::int64_t now_ms) {
  require_live(competition);
  fields(payload, {"call_id"});
  ActiveSlot active = _active_slot(competition, payload);
  Json& clock = active.call.at("clock");
  if (command == "clock_start") {
    ensure(clock.at("started_at_ms").is_null(), "Clock may only start once for a call.");
    clock["started_at_ms"] = now_ms;
    return;
  }
  // A second stop is refused too, so the first recorded stop time stands.
  ensure(!clock.at("started_at_ms").is_null() && clock.at("stopped_at_ms").is_null(), "Clock is not running.");
  ensure(now_ms >= clock.at("started_at_ms").get<std::int64_t>(), "Server clock moved backwards; check the host clock.");
  clock["stopped_at_ms"] = now_ms;
}

// Stores the counts as a draft only. A later entry for the same call replaces it, and nothing
// counts until confirm_attempt reads it.
void reps_entry(Json& competition, const Json& payload) {
  require_live(competition);
  fields(payload, {"call_id", "total", "invalid", "disqualified"});
  ActiveSlot active = _active_slot(competition, payload);
  ensure(!is_max(competition), "Repetition entry is not available in max.");
  const std::int64_t total = integer(payload.at("total"), "Total reps", 0, 10000);
  // The total is the upper limit, so total minus invalid cannot fall below 0.
  const std::int64_t invalid = integer(payload.at("invalid"), "Distinct invalid reps", 0, total);
  ensure(payload.at("disqualified").is_boolean(), "Disqualified must be boolean.");
  active.slot["draft"] = Json{{"total", total}, {"invalid", invalid}, {"disqualified", payload.at("disqualified")}};
}

// Makes the verdict final. All checks come before the first write, then the slot is filled, a max
// athlete with attempts left gets the next slot, and the call is cleared.
void confirm_attempt(Json& competition, const Json& payload, std::int64_t now_ms) {
  require_live(competition);
  fields(payload, {"call_id", "confirm", "referee", "verdict"}, {"reason"});
  ActiveSlot active = _active_slot(competition, payload);
  ensure(payload.at("confirm") == Json(true), "Explicit referee confirmation is required.");
  const std::string referee = text_value(payload.at("referee"), "Referee");
  // A missing reason is read as empty text here; whether it may stay empty depends on the verdict
  // and is decided below.
  const std::string reason =
      text_value(payload.contains("reason") ? payload.at("reason") : Json(""), "Reason", 300, true);
  const Json& verdict_value = payload.at("verdict");
  ensure(verdict_value == Json("good") || verdict_value == Json("bad") || verdict_value == Json("pass"),
         "Verdict must be good, bad or pass.");
  const std::string verdict = text(verdict_value);
  const Json& clock = active.call.at("clock");
  // A clock that was never started is accepted; one that is still running is not.
  ensure(clock.at("started_at_ms").is_null() || !clock.at("stopped_at_ms").is_null(),
         "Stop the clock explicitly before confirming.");
  ensure(verdict == "good" || !reason.empty(), "Rejected or passed attempts require a reason.");
  Json accepted_reps;
  // A pass needs no draft. Otherwise the verdict and the draft's flag must agree: bad with
  // disqualified, good without. A good set of 12 with 2 invalid is accepted as 10.
  if (!is_max(competition) && verdict != "pass") {
    const Json& draft = active.slot.at("draft");
    ensure(!draft.is_null(), "Enter and review the repetition counts first.");
    ensure((verdict == "bad") == draft.at("disqualified").get<bool>(),
           "Verdict must agree with the referee's whole-set disqualification flag.");
    if (verdict == "good") accepted_reps = draft.at("total").get<std::int64_t>() - draft.at("invalid").get<std::int64_t>();
  }
  // A confirmation ends the open declarations of all athletes, so an undeclared slot keeps its
  // default load. This must come before the new slot is added below, or that one would be closed
  // at once.
  for (Json& athlete : competition.at("athletes")) {
    for (Json& attempt : athlete.at("attempts")) attempt["declaration_open"] = false;
  }
  // One counter for the whole competition, so the numbers give the order in which attempts were
  // confirmed across athletes.
  const std::int64_t sequence = competition.at("sequence").get<std::int64_t>() + 1;
  competition["sequence"] = sequence;
  Json& slot = active.slot;
  slot["verdict"] = verdict;
  slot["referee"] = referee;
  slot["reason"] = reason;
  slot["sequence"] = sequence;
  slot["confirmed_at_ms"] = now_ms;
  // Copied because the call that holds the clock is cleared at the end.
  slot["clock"] = clock;
  if (verdict == "good" && !accepted_reps.is_null()) slot["accepted_reps"] = accepted_reps;
  const std::int64_t number = active.call.at("attempt").get<std::int64_t>();
  if (is_max(competition) && number < 3) {
    // Read before push_back, which may move the array's elements and leave slot dangling. The
    // default is 102.5 kg after a good 100 kg and 100 kg after a bad or passed one.
    const std::int64_t load = decimal_weight(slot.at("load")) + (verdict == "good" ? STEP_MILLI : 0);
    Json next = attempt_slot(weight_text(load), "default");
    next["declaration_open"] = true;
    active.athlete.at("attempts").push_back(std::move(next));
  }
  // Done last, because active.call and clock are still needed above. A null value also means that
  // no attempt is waiting for a verdict.
  competition["active"] = nullptr;
}

// Only sets a flag: confirmed attempts stay in the record. An athlete whose attempt is active must
// have it confirmed or passed first, so no call is left without its athlete.
void withdraw(Json& competition, const Json& payload) {
  fields(payload, {"athlete_id", "reason"});
  ensure(in_phase(competition, {"empty", "ready", "live"}), "Competition is complete.");
  Json& athlete = _athlete(competition, payload.at("athlete_id"));
  ensure(!athlete.at("withdrawn").get<bool>(), "Athlete is already withdrawn.");
  const Json& active = competition.at("active");
  ensure(active.is_null() || active.at("athlete_id") != athlete.at("id"),
         "Confirm/pass the active attempt before withdrawing.");
  text_value(payload.at("reason"), "Withdrawal reason", 300);
  athlete["withdrawn"] = true;
}

// Handles the pause clock of the active call. The state is worked out for now_ms, so a pause can
// be expired without a command having said so. Each accepted command replaces the stored pause
// with one of the next generation, which tells it from the pause before.
void top_pause(Json& competition, std::string_view command, const Json& payload, std::int64_t now_ms) {
  ActiveSlot active = _active_slot(competition, payload);
  const Json* stored = active.call.contains("top_pause") ? &active.call.at("top_pause") : nullptr;
  const Json clock = top_pause_view(stored, now_ms);
  const std::int64_t generation = clock.at("generation").get<std::int64_t>() + 1;
  const std::string status = text(clock.at("status"));
  if (command == "top_pause_start") {
    ensure(status == "ready", "Reset/resume the upper pause before starting again.", "clock_state", 409);
    fields(payload, {"call_id", "request_id"});
    Json started = ready_top_pause(generation);
    started["started_at_ms"] = now_ms;
    started["deadline_at_ms"] = now_ms + TOP_PAUSE_MS;
    active.call["top_pause"] = std::move(started);
    return;
  }
  ensure(clock.at("started_at_ms").is_null() || now_ms >= clock.at("started_at_ms").get<std::int64_t>(),
         "Server clock moved backwards; check the host clock.", "clock_state", 409);
  // A reset, and any other command on an expired pause, overrides a clock and so needs
  // confirmation and a reason. If the pause has not expired, the other command goes through
  // without them.
  if (command == "top_pause_reset" || status == "expired") {
    ensure(payload.contains("confirm") && payload.at("confirm") == Json(true), "Confirm the judge's clock correction.",
           "confirmation_required", 409);
    text_value(payload.contains("reason") ? payload.at("reason") : Json(), "Judge correction reason", 300);
  } else {
    fields(payload, {"call_id", "request_id"});
  }
  // The pause is left ready and not running; a new start command is needed to set a deadline.
  active.call["top_pause"] = ready_top_pause(generation);
}

}  // namespace

// The only entry point. The id and the time come from the caller, so this code reads no clock and
// makes no ids. new_id names a new athlete or is passed on to _call_next; the other commands
// ignore it.
void _apply(Json& competition, std::string_view command, const Json& payload, const std::string& new_id,
            std::int64_t now_ms) {
  if (command == "athlete_add") return athlete_add(competition, payload, new_id);
  if (command == "athlete_edit") return athlete_edit(competition, payload);
  if (command == "rack_update") return rack_update(competition, payload);
  if (command == "organizer_update") {
    fields(payload, {"organizer"});
    competition["organizer"] = text_value(payload.at("organizer"), "Organizer", 120, true);
    return;
  }
  if (command == "ready") {
    fields(payload, {"confirm"});
    ensure(payload.at("confirm") == Json(true), "Confirm the roster and accepted weigh-ins.");
    // A roster whose queue is empty is refused, since there would be nobody to call after the
    // start.
    ensure(phase(competition) == "empty" && !queue(competition).empty(),
           "Ready requires an unfinished roster with eligible athletes.");
    competition["phase"] = "ready";
    return;
  }
  if (command == "start") {
    fields(payload, {"confirm"});
    ensure(phase(competition) == "ready" && payload.at("confirm") == Json(true),
           "Start requires ready and explicit confirmation.");
    // Set before _call_next, which therefore works on a live competition. If it throws, the phase
    // has already changed in this record.
    competition["phase"] = "live";
    _call_next(competition, new_id, now_ms);
    return;
  }
  if (command == "call_next") {
    fields(payload, {});
    require_live(competition);
    _call_next(competition, new_id, now_ms);
    return;
  }
  if (command == "declare") return declare(competition, payload);
  if (command == "clock_start" || command == "clock_stop") return clock_command(competition, command, payload, now_ms);
  if (command == "reps_entry") return reps_entry(competition, payload);
  if (command == "confirm_attempt") return confirm_attempt(competition, payload, now_ms);
  if (command == "withdraw") return withdraw(competition, payload);
  if (command == "complete") {
    fields(payload, {"confirm"});
    ensure(phase(competition) == "live" && payload.at("confirm") == Json(true),
           "Completion requires live and explicit confirmation.");
    // Both conditions are needed: no call may be waiting for its verdict, and nobody may be left
    // to call.
    ensure(competition.at("active").is_null() && queue(competition).empty(), "Unfinished attempts remain.");
    competition["phase"] = "complete";
    return;
  }
  if (is_top_pause_command(command)) return top_pause(competition, command, payload, now_ms);
  throw BenchError("Unknown command.");
}

}  // namespace strength_bench
