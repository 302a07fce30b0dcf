// Short class codes, the registration CSV import and the federation form
// import through the served routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "import_test_support.hpp"
#include "preparation/competition_import.hpp"
#include "preparation/registration_imports.hpp"
#include "reference/openipf_lookup.hpp"
#include "util/atomic_file.hpp"
#include "util/workbook_fixtures.hpp"

namespace preparation_registration_imports_test {

using import_test::body_of;
using import_test::compact;
using import_test::ImportServer;
using import_test::Json;
using import_test::Part;

// The parser looks up its result among the categories in the state, so the packaged ones are
// loaded first and each call is made with the lock held.
TEST(ShortClassCodes, ResolveToCategoriesTheMeetHas) {
  import_test::load_packaged_categories();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Lets the "63N" case with gender male succeed, which shows that classes are taken from the
    // meet and not from a fixed list.
    core::state().CATEGORIES["M_Miehet_63_PL"] = Json::object();  // a class only this meet has
  }
  struct Case {
    std::string code;
    std::string gender;
    // The laji text. "nkv-bp" selects the _BP class even with spaces around it; without a hint the
    // _PL class is taken.
    std::optional<std::string> hint;
    // Empty when the code must not resolve.
    std::optional<std::string> want;
  };
  // Spaces, letter case and leading zeros do not matter: " 120 + m " gives the 999 class and
  // "093M" gives 93. A given gender wins over the letter, so "63N" with male gives M_Miehet_63_PL.
  // "63N4" is read as N40. Refused are a code without its letter even when the gender is known, a
  // weight no class has, a full category id and trailing characters.
  const Case cases[] = {
      {"84+N", "", std::nullopt, "N_Naiset_999_PL"},
      {"93M40", "", "MVV", "M_M40_93_PL"},
      {"57N18", "female", "NKV", "N_N18_57_PL"},
      {"57N18", "female", " nkv-bp ", "N_N18_57_BP"},
      {"63N", "male", std::nullopt, "M_Miehet_63_PL"},
      {"63N4", "", std::nullopt, "N_N40_63_PL"},
      {"57N16", "", std::nullopt, "N_Naiset_57_PL"},
      {" 120 + m ", "", std::nullopt, "M_Miehet_999_PL"},
      {"093M", "", std::nullopt, "M_Miehet_93_PL"},
      {"93", "male", std::nullopt, std::nullopt},
      {"99N", "", std::nullopt, std::nullopt},
      {"M_Miehet_93_PL", "male", std::nullopt, std::nullopt},
      {"93M40x", "", std::nullopt, std::nullopt},
      {"", "male", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Makes a view of the case's own string, which lives longer than the call.
    const auto hint = c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt;
    EXPECT_EQ(preparation::parse_short_category_id(c.code, c.gender, hint), c.want);
  }
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Removes the added class and the packaged ones so that later tests do not see them.
  core::state().reset();
}

class CsvImport : public ::testing::Test {
 protected:
  // Sends the bytes as the multipart field "file". The tests that post a raw body call the server
  // directly instead.
  web::testing::ClientResponse send_file(const std::string& bytes) {
    return server_.upload("/api/registrations/import_csv", {Part{"file", bytes, "ilmoittautuneet.csv"}});
  }
  ImportServer server_;
};

TEST_F(CsvImport, ABomAndSemicolonFileImportsItsGoodRows) {
  // The literal is split after the byte order mark because the f of first_name would otherwise be
  // read as a hex digit. "Birth_Year" shows that letter case in headers does not matter. The third
  // row is short, which is allowed, so it is the year 1990.0 that gets it skipped.
  const std::string file =
      "\xEF\xBB\xBF" "first_name;last_name;Birth_Year;declared_category_id;gender;laji;club_name;lot_no;group;"
      "is_official;pr_squat;varuste\n"
      "Aino;Aalto;1990;63N;;NKV;Voima\xC2\xA0 Veikot;4;2;;102,5;\n"
      "Eino;Esimerkki;1985;93M40;Mies;;;4;x;1;nan;Single-ply\n"
      "Vaara;Rivi;1990.0;93M;m\n";
  auto answer = send_file(file);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(compact(answer), R"({"message":"ok","imported":2,"skipped":1})");
  const Json view = import_test::import_view();
  ASSERT_EQ(view["registrations"].size(), 2u);
  const Json& aino = view["registrations"][0];
  // Her gender cell is empty, so the value has to come from the rest of the row.
  EXPECT_EQ(aino["gender"], "female");
  EXPECT_EQ(aino["declared_category_id"], "N_Naiset_63_PL");
  // A no-break space followed by a plain one is reduced to a single space.
  EXPECT_EQ(aino["club_name"], "Voima Veikot");
  EXPECT_EQ(aino["lot_no"], 4);
  EXPECT_EQ(aino["group_hint"], 2);
  EXPECT_EQ(aino["is_official"], false);  // an empty cell of an existing column
  // The decimal comma in "102,5" is accepted; in this file the separator is the semicolon.
  EXPECT_EQ(aino["pr_squat"], 102.5);
  // An empty varuste cell means classic, while "Single-ply" in the next row gives equipped.
  EXPECT_EQ(aino["equipment"], "classic");
  const Json& eino = view["registrations"][1];
  EXPECT_EQ(eino["declared_category_id"], "M_M40_93_PL");
  EXPECT_EQ(eino["lot_no"], nullptr);  // lot 4 was taken by the row above
  // The group cell holds "x"; an unreadable group becomes null and does not cost the lifter the
  // entry.
  EXPECT_EQ(eino["group_hint"], nullptr);
  // The text "nan" must end as 0.0 and never as a NaN in the state.
  EXPECT_EQ(eino["pr_squat"], 0.0);
  EXPECT_EQ(eino["equipment"], "equipped");
  EXPECT_EQ(eino["accepted"], true);
  // The CSV route sends no event, unlike the form import further down.
  EXPECT_TRUE(server_.take_event_names().empty());
}

TEST_F(CsvImport, RefusesWholeFilesAndLeavesTheEntryListAlone) {
  const Json before = import_test::import_view();
  struct Case {
    std::string file;
    int status;
    std::string error;
  };
  // In order: only white space, a missing birth_year column with either separator, neither gender
  // nor laji, and one byte over the size limit. The first four give 400 and the last 413.
  const Case cases[] = {
      {" \r\n ", 400, "Tyhjä CSV-data"},
      {"first_name,last_name,declared_category_id,gender\nA,B,63N,f\n", 400, "CSV:stä puuttuu sarake 'birth_year'"},
      {"first_name;last_name\n", 400, "CSV:stä puuttuu sarake 'birth_year'"},
      {"first_name,last_name,birth_year,declared_category_id\nA,B,1990,63N\n", 400,
       "CSV:ssä pitää olla joko 'gender' tai 'laji' -sarake"},
      {std::string(preparation::MAX_IMPORT_BYTES + 1, 'x'), 413, "Tiedosto ylittää 10 Mt kokorajan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = send_file(c.file);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(body_of(answer)["error"], c.error);
  }
  // The size limit holds for a raw body as well as for an uploaded file.
  auto raw = server_.post("/api/registrations/import_csv", std::string(preparation::MAX_IMPORT_BYTES + 1, 'a'),
                          "text/csv");
  EXPECT_EQ(raw.status, 413);
  EXPECT_EQ(body_of(raw)["error"], "Tiedosto ylittää 10 Mt kokorajan.");
  // Compares the whole view, so a partly applied import would show.
  EXPECT_EQ(import_test::import_view(), before);
}

TEST_F(CsvImport, ARawBodyWithCommasAndLajiAndNoImportableRows) {
  // More semicolons than commas decides; here the comma.
  auto answer = server_.post("/api/registrations/import_csv",
                             "first_name,last_name,birth_year,declared_category_id,laji\n"
                             "Aino,Aalto,1990,57N18,N KV BP\nEino,E,1985,93M,\nX,Y,1990,93,M\n",
                             "text/csv");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(compact(answer), R"({"message":"ok","imported":1,"skipped":2})");
  const Json view = import_test::import_view();
  EXPECT_EQ(view["registrations"][0]["declared_category_id"], "N_N18_57_BP");
  EXPECT_EQ(view["registrations"][0]["is_official"], true);  // no column: official

  // A row shorter than the header reads its missing trailing cells as empty.
  auto short_row = server_.post("/api/registrations/import_csv",
                                "first_name,last_name,birth_year,declared_category_id,gender,club_name,lot_no\n"
                                "Lyhyt,Rivi,1991,74M,m\n",
                                "text/csv");
  EXPECT_EQ(compact(short_row), R"({"message":"ok","imported":1,"skipped":0})");
  const Json short_view = import_test::import_view();
  // Index 1, because Aino from the first import is still there: a CSV import adds to the entry
  // list and does not replace it.
  EXPECT_EQ(short_view["registrations"][1]["club_name"], "");
  EXPECT_EQ(short_view["registrations"][1]["lot_no"], nullptr);

  // A row of nothing but separators counts as skipped, and a file without a usable row still
  // answers "ok".
  auto none = server_.post("/api/registrations/import_csv",
                           "first_name;last_name;birth_year;declared_category_id;gender\n;;;;\n", "text/csv");
  EXPECT_EQ(compact(none), R"({"message":"ok","imported":0,"skipped":1})");
}

TEST_F(CsvImport, AFailedSaveLeavesTheEntryListAsItWas) {
  const Json before = import_test::import_view();
  util::AtomicWriteSeams seams;
  // Throws at the rename step, after the new content has been prepared but before it takes the
  // place of the old file.
  seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
    // Limited to .json targets, so writes of other files go through.
    if (step == util::AtomicWriteStep::rename && target.extension() == ".json") throw std::runtime_error("disk full");
  };
  util::set_atomic_write_seams(seams);
  auto answer = send_file("first_name;last_name;birth_year;declared_category_id;gender\nA;B;1990;63N;f\n");
  // Cleared straight after the request, before the checks, so that no later write meets the
  // failure.
  util::set_atomic_write_seams({});
  EXPECT_EQ(answer.status, 500);
  // The import had changed the entries before the save failed, so it must put the earlier list
  // back as well as answer 500.
  EXPECT_EQ(import_test::import_view(), before);
}

class FormImport : public ::testing::Test {
 protected:
  // Puts the named workbook fixture first and the extra form fields after it, so each test states
  // only the options it cares about.
  web::testing::ClientResponse send(const std::string& fixture, std::vector<Part> extra = {}) {
    std::vector<Part> parts = {Part{"file", workbook_fixtures::xls_fixture(fixture), "kisalomake.xls"}};
    parts.insert(parts.end(), extra.begin(), extra.end());
    return server_.upload("/api/registrations/import_okpa_xls", parts);
  }
  // Takes STATE_IO_LOCK itself; the tests call it while not holding the lock.
  void set_info(const char* key, Json value) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO[key] = std::move(value);
  }
  ImportServer server_;
};

TEST_F(FormImport, ImportsEntrantsTheMeetDetailsAndAWeighinSession) {
  {
    // The form's weigh-in session refers to this group: "g1" must appear in its group_ids below.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::Group g;
    g.id = "g1";
    g.name = "Ryhmä 1";
    g.max_size = 14;
    g.discipline = "powerlifting";
    core::state().GROUPS.insert_or_assign("g1", g);
  }
  // The spaces and the capital letter in " Equipped " must not matter; the entries and the meet
  // both end up as "equipped".
  auto answer = send("okpa_powerlifting.xls", {Part{"equipment_mode", " Equipped "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Three rows are imported and five skipped. Each skipped row is listed with its row number in
  // the sheet and a reason, so the organiser can find it in the form.
  EXPECT_EQ(compact(answer),
            R"({"message":"ok","imported":3,"updated":0,"matched_reference":0,)"
            R"("competition_info":{"organizer":"Voimaseura Ry","name":"SM-VOIMANOSTO 2025",)"
            R"("location":"Urheilutalo, Tampere","date":"2025-05-03","competition_type":"powerlifting"},)"
            R"("source_info":{"sheet_name":"Kilpailijat","importable_count":3,"skipped_count":5,)"
            R"("skipped_preview":[{"row_index":11,"reason":"Nimi puuttuu."},)"
            R"({"row_index":12,"reason":"Ikäluokasta ei voitu päätellä sukupuolta: X"},)"
            R"({"row_index":13,"reason":"Sarjaa ei voitu tulkita: 99N"},)"
            R"({"row_index":14,"reason":"Syntymävuotta ei voitu tulkita: Etunimi Sukunimi"},)"
            R"({"row_index":15,"reason":"Ikäluokasta ei voitu päätellä sukupuolta: -"}]}})");
  const Json view = import_test::import_view();
  ASSERT_EQ(view["registrations"].size(), 3u);
  const Json& first = view["registrations"][0];
  EXPECT_EQ(first["first_name"], "Etunimi Toinen");
  EXPECT_EQ(first["declared_category_id"], "M_Miehet_93_PL");
  EXPECT_EQ(first["lot_no"], 7);
  EXPECT_EQ(first["group_hint"], 1);
  EXPECT_EQ(first["equipment"], "equipped");
  EXPECT_EQ(view["registrations"][2]["declared_category_id"], "M_M40_999_PL");
  EXPECT_EQ(view["info"]["equipment_mode"], "equipped");
  // The address is filled from the form's location, although the response does not list it as a
  // field of its own.
  EXPECT_EQ(view["info"]["organizer_address"], "Urheilutalo, Tampere");
  // The session is built from the form: one session with an id, a label, the start time, 90
  // minutes and the group.
  EXPECT_EQ(view["info"]["day_plan"]["weigh_in_sessions"].dump(),
            R"([{"id":"weigh_in_1","label":"Punnitus 1","start_time":"09:30","duration_minutes":90,"group_ids":["g1"]}])");
  EXPECT_EQ(server_.take_event_names(), std::vector<std::string>{"update_competitors"});

  // A second import of the same form updates the entries and keeps the day plan.
  set_info("day_plan", Json{{"weigh_in_sessions", Json::array({Json{{"start_time", "08:00"}}})}});
  auto again = send("okpa_powerlifting.xls");
  ASSERT_EQ(again.status, 200) << again.body;
  // The same three lifters are recognised, so the entries are updated and the list stays at three.
  EXPECT_EQ(body_of(again)["imported"], 0);
  EXPECT_EQ(body_of(again)["updated"], 3);
  const Json after = import_test::import_view();
  EXPECT_EQ(after["registrations"].size(), 3u);
  EXPECT_EQ(after["info"]["day_plan"]["weigh_in_sessions"][0]["start_time"], "08:00");
}

TEST_F(FormImport, AnUpdateKeepsRecordsFillsZerosAndMovesALotFromAWeighedInLifter) {
  import_test::load_packaged_categories();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Stored with other letter case, extra spaces, another club and another class than in the
    // form, to show that the entry is still matched and that these fields then take the form's
    // values. The squat record of 90 is there to be kept.
    core::Registrant aino = core::Registrant::from_json(Json{{"id", "r-aino"}, {"first_name", "AINO"},
                                                             {"last_name", " aalto "}, {"gender", "female"},
                                                             {"birth_year", 2007}, {"club_name", "Vanha"},
                                                             {"declared_category_id", "N_N18_63_PL"},
                                                             {"pr_squat", 90}});
    s.REGISTRATIONS.insert_or_assign(aino.id, aino);
    // Holds lot 7, which the form gives to one of its own lifters. He is not in the form himself,
    // so he loses the lot without being updated.
    core::Registrant holder = core::Registrant::from_json(Json{{"id", "r-holder"}, {"first_name", "Lot"},
                                                               {"last_name", "Holder"}, {"gender", "male"},
                                                               {"birth_year", 1980}, {"club_name", ""},
                                                               {"declared_category_id", "M_Miehet_93_PL"},
                                                               {"lot_no", 7}});
    s.REGISTRATIONS.insert_or_assign(holder.id, holder);
    // The weighed-in side of the same person, tied to the entry by registration_id. The lot is
    // stored here too and has to be cleared in both places.
    core::Competitor weighed = core::Competitor::from_json(
        Json{{"id", "c-holder"}, {"first_name", "Lot"}, {"last_name", "Holder"}, {"gender", "male"},
             {"body_weight", 92.1}, {"squat_start", 200}, {"bench_start", 150}, {"deadlift_start", 250},
             {"club_name", ""}, {"category_id", "M_Miehet_93_PL"}, {"lot_no", 7}, {"registration_id", "r-holder"}});
    s.COMPETITORS.insert_or_assign(weighed.id, weighed);
  }
  // Replaces the reference lookup with one fixed result that repeats the sex, equipment and
  // country it was asked for. The deadlift is left unset on purpose, to show that a missing value
  // does not fill a zero.
  reference::set_openipf_result_source([](const std::string& country, const std::string& sex,
                                          const std::string& equipment) {
    reference::OpenIpfResult r;
    r.name = "Aino Aalto";
    r.sex = sex;
    r.equipment = equipment;
    r.country = country;
    r.event = "SBD";
    r.best3_squat_kg = 110;
    r.best3_bench_kg = 60;
    r.total_kg = 300;
    return std::vector<reference::OpenIpfResult>{r};
  });
  // " OFF " with spaces and capitals must still switch off the update of the meet's details.
  auto answer = send("okpa_powerlifting.xls", {Part{"update_competition_info", " OFF "}});
  // Removes the fixed result at once so that later tests do not get it.
  reference::set_openipf_result_source(nullptr);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // One update and two new entries make up the form's three usable rows, and only Aino finds a
  // match in the reference.
  EXPECT_EQ(body_of(answer)["updated"], 1);
  EXPECT_EQ(body_of(answer)["imported"], 2);
  EXPECT_EQ(body_of(answer)["matched_reference"], 1);
  EXPECT_EQ(body_of(answer)["competition_info"]["name"], "");  // the meet's details stay

  // From here the state is read directly and not through a copied view, so the lock is held to the
  // end of the test.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  const core::Registrant& aino = s.REGISTRATIONS.at("r-aino");
  EXPECT_EQ(aino.first_name, "Aino");
  EXPECT_EQ(aino.declared_category_id, "N_N18_57_PL");
  EXPECT_EQ(aino.club_name, "Tampereen Voima");
  EXPECT_EQ(aino.lot_no, 2);
  EXPECT_EQ(aino.pr_squat.value(), 90.0);   // not zero: kept
  EXPECT_EQ(aino.pr_bench.value(), 60.0);   // zero: filled
  EXPECT_EQ(aino.pr_deadlift.value(), 0.0);  // no value in the result
  EXPECT_EQ(aino.pr_total.value(), 300.0);
  // The lot is taken from both the entry and the competitor; the body weight of 92.1 checked below
  // shows that the weigh-in itself is untouched.
  EXPECT_FALSE(s.REGISTRATIONS.at("r-holder").lot_no);
  EXPECT_FALSE(s.COMPETITORS.at("c-holder").lot_no);
  EXPECT_DOUBLE_EQ(s.COMPETITORS.at("c-holder").body_weight.value(), 92.1);
  const auto& imported = std::prev(s.REGISTRATIONS.end())->second;
  EXPECT_EQ(imported.lot_no, std::nullopt);  // "-" in the form
  // The new entries follow the two put in above, so the third is the first one imported, and it
  // now has lot 7.
  EXPECT_EQ(std::next(s.REGISTRATIONS.begin(), 2)->second.lot_no, 7);
  EXPECT_TRUE(s.COMPETITION_INFO["competition_type"].is_null());
}

TEST_F(FormImport, BatchEquipmentFollowsTheMeetsMode) {
  struct Case {
    Json meet_mode;
    std::string requested;
    std::string imported_as;
    std::string meet_after;
  };
  // A classic meet wins over the request, and a mixed meet lets the request decide but stays
  // mixed. A meet without a mode takes over the requested one, and with an empty request both
  // become classic.
  const Case cases[] = {
      {"classic", "equipped", "classic", "classic"},
      {"mixed", "equipped", "equipped", "mixed"},
      {nullptr, "equipped", "equipped", "equipped"},
      {nullptr, "", "classic", "classic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meet_mode.dump() + " " + c.requested);
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // The same form is sent in every case; without clearing, the second round would update the
      // first round's entry instead of importing anew.
      core::state().REGISTRATIONS.clear();
    }
    set_info("equipment_mode", c.meet_mode);
    auto answer = send("okpa_bench.xls", {Part{"equipment_mode", c.requested}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json view = import_test::import_view();
    EXPECT_EQ(view["registrations"][0]["equipment"], c.imported_as);
    EXPECT_EQ(view["info"]["equipment_mode"], c.meet_after);
    // The bench form also sets the meet's type, and its classes get the _BP ending.
    EXPECT_EQ(view["info"]["competition_type"], "bench_only");
    EXPECT_EQ(view["registrations"][0]["declared_category_id"], "N_Naiset_63_BP");
  }
}

TEST_F(FormImport, RefusalsChangeNothing) {
  // Taken before the first request, so the one comparison at the end covers every refusal in this
  // test.
  const Json before = import_test::import_view();
  // A request with other fields but no file part, and after it a file part with no bytes; each has
  // its own message.
  auto missing = server_.upload("/api/registrations/import_okpa_xls", {Part{"update_competition_info", "1"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(compact(missing), R"({"error":"Tiedosto puuttuu."})");
  auto empty = server_.upload("/api/registrations/import_okpa_xls", {Part{"file", "", "x.xls"}});
  EXPECT_EQ(compact(empty), R"({"error":"Tyhja tiedosto."})");
  auto huge = server_.upload("/api/registrations/import_okpa_xls",
                             {Part{"file", std::string(preparation::MAX_IMPORT_BYTES + 1, 'x'), "x.xls"}});
  EXPECT_EQ(huge.status, 413);
  // The header row is not where the reader looks for it, which counts as an unreadable form.
  auto late = send("okpa_late_header.xls");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(compact(late), R"({"error":"Kisalomakkeen luku epaonnistui: Kilpailijat-välilehden otsikkoriviä ei löytynyt."})");
  // The bytes begin like a zip file and not an .xls workbook.
  auto foreign = server_.upload("/api/registrations/import_okpa_xls", {Part{"file", "PK\x03\x04 zip", "x.xls"}});
  EXPECT_EQ(foreign.status, 400);
  // Checks only the start of the message, as the rest depends on what the reader reports; rfind
  // with position 0 matches at the beginning alone.
  EXPECT_EQ(body_of(foreign)["error"].get<std::string>().rfind("Kisalomakkeen luku epaonnistui: ", 0), 0u);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // With no categories every class code fails to resolve, so a form that reads well still has
    // nothing to import.
    core::state().CATEGORIES.clear();  // no class of the form is known
  }
  auto none = send("okpa_bench.xls");
  // Unlike a CSV file without usable rows, a form without them is refused, and the answer lists
  // the skipped rows with their reasons.
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(compact(none), R"({"error":"Kisalomakkeesta ei loytynyt tuotavia kilpailijoita.",)"
                       R"("skipped":[{"row_index":7,"reason":"Sarjaa ei voitu tulkita: 63N"}]})");
  Json after = import_test::import_view();
  EXPECT_EQ(after, before);
  // No refused request may tell the clients to reload their competitors.
  EXPECT_TRUE(server_.take_event_names().empty());
}

}  // namespace preparation_registration_imports_test
