// Brovix competition files as read-only archives: the safe reader, the
// preview and import routes, and the archive list and read.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/store/snapshot_db.hpp"
#include "preparation/operations/brovix_archive.hpp"
#include "preparation/operations/operations_test_support.hpp"
#include "preparation/operations/plan.hpp"

namespace preparation_operations_brovix_archive_test {

using operations_test::Body;
using operations_test::body_of;
using operations_test::Desk;
using operations_test::error_of;
using operations_test::Json;
using operations_test::journaled;
using preparation::operations::parse_brovix;

// Turns the outcome into text, so that one comparison covers both acceptance and refusal. Another
// kind of exception is not caught and fails the test, which shows that bad files have to end as
// InvalidOperation.
std::string refusal(std::string_view content) {
  try {
    parse_brovix(content);
  } catch (const preparation::operations::InvalidOperation& error) {
    return error.what();
  }
  return "(no refusal)";
}

// A bench-press or powerlifting competition with two categories and the given competitors.
std::string competition(const std::string& competitors, const std::string& type = "Powerlifting",
                        const std::string& extra = "") {
  // The fixed parts hold the variations the tests need: a session without a title, a class with a
  // decimal comma, and an open class "+120" without division or session. `extra` goes before the
  // competitors and can add categories or root elements. Changing the number of elements here also
  // changes the count in with_elements.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><competition><type>" + type +
         "</type><name>Kevätkisat</name><dateFrom>2019-04-06T10:00:00</dateFrom><location>Tampere</location>"
         "<rules>IPF</rules><formula kind=\"GL\"/>"
         "<sessions><session entityId=\"s1\" title=\"Aamu\" day=\"1\"/><session entityId=\"s2\" title=\"\"/></sessions>"
         "<category entityId=\"c83\" sex=\"Male\" weightClass=\"-83\" division=\"Open\" sessionId=\"s1\"/>"
         "<category entityId=\"c120\" sex=\"Male\" weightClass=\"+120\"/>"
         "<category entityId=\"c63\" sex=\"Female\" weightClass=\"63,0\" division=\"Junior\" sessionId=\"s2\"/>" +
         extra + competitors + "<journal><entry/><entry/><change/></journal></competition>";
}

// The four squats differ on purpose: three referee letters, two letters, an empty weight with an
// uninterpreted status, and a fourth attempt beyond the usual three. No equipment and no deadlift
// are given, which leads to the defaults and a warning checked below.
const std::string kMatti =
    "<competitor entityId=\"p1\" categoryId=\"c83\" name=\"Virtanen Matti Juhani\" weight=\"82,4\" year=\"1990\" "
    "number=\"7\" club=\"Voimaseura\" status=\"OK\">"
    "<squat best=\"200\"><attempt serie=\"1\" weight=\"180\" status=\"GoodLift\" referees=\"W|R|Y\"/>"
    "<attempt serie=\"2\" weight=\"190\" status=\"NoLift\" referees=\"W|R\"/>"
    "<attempt serie=\"3\" weight=\"\" status=\"Retired\"/>"
    "<attempt serie=\"4\" weight=\"205\" status=\"GoodLift\"/></squat>"
    "<benchpress><attempt serie=\"1\" weight=\"120\" status=\"GoodLift\"/></benchpress>"
    "<total value=\"500\"/><racks squat=\"12 in\" benchpress=\"5 / 3 A\"/></competitor>";

TEST(BrovixReaderTest, RefusesUnsafeAndUnsupportedFiles) {
  const std::string valid = competition(kMatti);
  std::string utf16 = "\xFF\xFE";
  // Writes the text as UTF-16 little endian: a byte order mark, then a zero byte after each ASCII
  // character. The declaration no longer appears as plain consecutive bytes, so a simple byte
  // search for "<!DOCTYPE" would miss it.
  for (char c : std::string("<!DOCTYPE competition><competition/>")) utf16 += std::string{c, '\0'};
  // Elements with the root counted: 100,000 pass, 100,001 do not.
  auto with_elements = [&](std::size_t total) {
    // The template has 17 elements: the root, its six single fields, sessions with two, three
    // categories, and journal with three. The competitor has 10. A total of 100,001 thus adds
    // 99,974 fillers to the 27.
    const std::size_t base = 17 + 10;  // the competition's own elements and the competitor's
    std::string filler;
    for (std::size_t i = base; i < total; ++i) filler += "<x/>";
    return competition(kMatti, "Powerlifting", filler);
  };
  struct Case {
    std::string content;
    std::string message;
  };
  // The cases also pin the order of checks. A file without competitors gets the 1-5000 message,
  // but with a bad category added the category's message comes first. The type has to match
  // exactly, so "Powerlifting " with a trailing space is refused, and the root has to be
  // competition without a namespace.
  const std::vector<Case> cases = {
      {"", "XML-tiedosto puuttuu tai ylittää 8 Mt:n kokorajan."},
      {std::string(preparation::operations::MAX_XML_BYTES + 1, ' '),
       "XML-tiedosto puuttuu tai ylittää 8 Mt:n kokorajan."},
      {"<!doctype competition><competition/>", "XML:n DTD- ja entiteettimäärityksiä ei sallita."},
      {utf16, "XML:n DTD- ja entiteettimäärityksiä ei sallita."},
      {"<competition><type>Powerlifting", "Tiedosto ei ole kelvollista XML:ää."},
      {"<meet><type>Powerlifting</type></meet>", "Tiedosto ei ole Brovix-kilpailu (competition-elementti puuttuu)."},
      {"<b:competition xmlns:b=\"urn:x\"/>", "Tiedosto ei ole Brovix-kilpailu (competition-elementti puuttuu)."},
      {competition(kMatti, "Powerlifting "), "Tuonti tukee voimanosto- ja penkkikilpailuja."},
      {competition(kMatti, "Deadlift"), "Tuonti tukee voimanosto- ja penkkikilpailuja."},
      {with_elements(100001), "XML sisältää liian paljon elementtejä."},
      {competition(""), "Arkistossa tulee olla 1-5000 urheilijaa."},
      {competition("", "Powerlifting", "<category entityId=\"c83\" sex=\"Male\" weightClass=\"93\"/>"),
       "Sarjan tunniste puuttuu tai esiintyy kahdesti."},
      {competition("", "Powerlifting", "<category entityId=\"x\" sex=\"M\" weightClass=\"93\"/>"),
       "Sarjan sukupuolta ei tunnistettu."},
      {competition("", "Powerlifting", "<category entityId=\"x\" sex=\"Male\" weightClass=\"abc\"/>"),
       "Painoluokka: anna kelvollinen numero."},
      {competition("<competitor entityId=\"p\" categoryId=\"nope\" name=\"A B\" weight=\"80\"/>"),
       "Urheilija viittaa tuntemattomaan sarjaan."},
      {competition("<competitor entityId=\"p\" categoryId=\"c83\" name=\"  \" weight=\"80\"/>"),
       "Urheilijan nimi puuttuu."},
      {competition(kMatti + kMatti), "Urheilijan tunniste puuttuu tai esiintyy kahdesti."},
      {competition("<competitor entityId=\"p\" categoryId=\"c83\" name=\"A B\"/>"),
       "Punnituspaino: anna kelvollinen numero."},
      {competition("<competitor entityId=\"p\" categoryId=\"c83\" name=\"A B\" weight=\"80\" year=\"1990.5\"/>"),
       "Syntymävuosi: arvo ei ole sallittu."},
      {competition("<competitor entityId=\"p\" categoryId=\"c83\" name=\"A B\" weight=\"80\"><deadlift>"
                   "<attempt serie=\"2\" weight=\"1\"/><attempt serie=\"2\" weight=\"2\"/></deadlift></competitor>"),
       "Samassa lajissa on päällekkäinen yritysnumero."},
  };
  // The content is cut to 120 characters in the failure text, because one case is longer than 8
  // MB.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.content), c.message) << c.content.substr(0, 120);
  // The limit itself is still accepted, so the comparison has to be "more than" and not "at
  // least".
  EXPECT_EQ(refusal(with_elements(100000)), "(no refusal)");
}

TEST(BrovixReaderTest, ReadsCompetitorsLightsAndSourceRecords) {
  // These two cover sparse data: a one-word name with its own equipment and a category without a
  // session, and an athlete without any lifts or equipment.
  const std::string bench =
      "<competitor entityId=\"p2\" categoryId=\"c120\" name=\"Koskinen\" weight=\"130\" equipment=\"EQ\">"
      "<benchpress><attempt serie=\"1\" weight=\"250\" status=\"Skipped\"/></benchpress></competitor>"
      "<competitor entityId=\"p3\" categoryId=\"c63\" name=\"Laine Aino\" weight=\"62\"/>";
  const Json document = parse_brovix(competition(kMatti + bench));
  const Json& info = document["competition_info"];
  EXPECT_EQ(info["name"], "Kevätkisat");
  // The time of day in dateFrom is dropped and the date kept.
  EXPECT_EQ(info["date"], "2019-04-06");
  EXPECT_EQ(info["competition_type"], "powerlifting");
  EXPECT_EQ(info["workspace_status"], "archive");
  EXPECT_TRUE(info["archive_only"].get<bool>());

  const Json& matti = document["competitors"][0];
  // The source puts the surname first, so the name is split after its first word and the rest,
  // "Matti Juhani", becomes the first name.
  EXPECT_EQ(matti["last_name"], "Virtanen");
  EXPECT_EQ(matti["first_name"], "Matti Juhani");
  // The source writes "82,4" with a decimal comma, which has to come out as the number 82.4.
  EXPECT_EQ(matti["body_weight"], 82.4);
  EXPECT_EQ(matti["birth_year"], 1990);
  EXPECT_EQ(matti["lot_no"], 7);
  // Neither the competitor nor the root names any equipment, so classic is assumed, and the
  // warning checked below asks for it to be confirmed.
  EXPECT_EQ(matti["competition_mode"], "classic_pl");
  // With three letters each lamp is read separately: W is good, R is red and Y is red+yellow.
  EXPECT_EQ(matti["decisions"]["squat"][0], (Json{"good", "red", "red+yellow"}));
  EXPECT_EQ(matti["decisions"]["squat"][1], (Json{"red", "red", "red"}));  // two letters: the status
  // A Retired attempt without letters says nothing about the lamps, so they stay null instead of
  // being taken as red.
  EXPECT_EQ(matti["decisions"]["squat"][2], (Json{nullptr, nullptr, nullptr}));
  // An empty weight becomes null and keeps its place, so attempt numbers and columns still agree.
  EXPECT_EQ(matti["attempts"]["squat"], (Json{180.0, 190.0, nullptr}));  // the fourth stays in the source
  // The opening weights come from attempt 1 of each lift. A lift missing from the file gives 0,
  // not null.
  EXPECT_EQ(matti["squat_start"], 180.0);
  EXPECT_EQ(matti["bench_start"], 120.0);
  EXPECT_EQ(matti["deadlift_start"], 0);
  // The rack texts are taken apart: "12 in" gives 12, while "5 / 3 A" gives rack height 5, safety
  // height 3 and, from the A, a hand-off.
  EXPECT_EQ(matti["squat_rack"], 12);
  EXPECT_EQ(matti["bench_rack"], 5);
  EXPECT_EQ(matti["bench_safety"], 3);
  EXPECT_TRUE(matti["bench_handoff"].get<bool>());
  // The source's own best results are not mixed into the competitor; they are kept under
  // brovix_source, as checked below.
  EXPECT_FALSE(matti.contains("best_squat"));

  const Json& koskinen = document["competitors"][1];
  // A single word cannot be split, so it goes to the first name and the surname stays empty.
  EXPECT_EQ(koskinen["first_name"], "Koskinen");
  EXPECT_EQ(koskinen["last_name"], "");
  EXPECT_EQ(koskinen["competition_mode"], "equipped_pl");
  // "+120" has no upper limit, and 999 stands in for it so that the field stays a number.
  EXPECT_EQ(document["categories"]["c120"]["weight_class_kg"], 999);
  // The name joins sex, division and the class as written, "63,0", while weight_class_kg holds the
  // number 63.0. The written form is kept beside it.
  EXPECT_EQ(document["categories"]["c63"],
            (Json{{"category_id", "c63"}, {"name", "Female Junior 63,0"}, {"gender", "female"},
                  {"age_class", "Junior"}, {"weight_class_kg", 63.0}, {"source_weight_class", "63,0"}}));
  EXPECT_EQ(document["categories"]["c120"]["age_class"], "Open");

  // Groups in order of first use; no session gives "unassigned"; an empty title gives the id.
  EXPECT_EQ(document["groups"],
            (Json{{{"id", "s1"}, {"name", "Aamu"}, {"max_size", 999}, {"discipline", "powerlifting"},
                   {"competitors", {"p1"}}},
                  {{"id", "unassigned"}, {"name", "unassigned"}, {"max_size", 999}, {"discipline", "powerlifting"},
                   {"competitors", {"p2"}}},
                  {{"id", "s2"}, {"name", "s2"}, {"max_size", 999}, {"discipline", "powerlifting"},
                   {"competitors", {"p3"}}}}));

  const Json& source = info["brovix_source"];
  // A SHA-256 digest has 256 bits, which makes 64 hexadecimal digits.
  EXPECT_EQ(source["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(source["rules"], "IPF");
  EXPECT_EQ(source["formula"], (Json{{"kind", "GL"}}));
  // Journal elements are counted by their name and not copied: two entry and one change.
  EXPECT_EQ(source["journal_counts"], (Json{{"entry", 2}, {"change", 1}}));
  EXPECT_EQ(source["sessions"].size(), 2u);
  const Json& results = source["results"]["p1"];
  EXPECT_EQ(results["name"], "Virtanen Matti Juhani");
  EXPECT_EQ(results["status"], "OK");
  EXPECT_EQ(results["results"]["squat"], (Json{{"best", "200"}}));
  EXPECT_EQ(results["results"]["total"], (Json{{"value", "500"}}));
  // All four squats remain here, although the competitor's attempts hold three.
  EXPECT_EQ(results["attempts"]["squat"].size(), 4u);
  EXPECT_EQ(results["racks"], (Json{{"squat", "12 in"}, {"benchpress", "5 / 3 A"}}));
  // Missing values are treated in two ways: without racks the key is left out, but a missing
  // status is stored as null. Code reading the archive has to allow for both.
  EXPECT_FALSE(source["results"]["p3"].contains("racks"));
  EXPECT_EQ(source["results"]["p3"]["status"], nullptr);

  // Each warning once, sorted.
  EXPECT_EQ(document["warnings"],
            (Json{"Osasta yrityksiä puuttuvat yksittäiset tuomarivalot; lähteen yhteistulos säilytetään erikseen.",
                  "Varustemuoto puuttuu lähteestä. Vahvista se ennen arkiston tallentamista.",
                  "Ylimääräinen yritys säilytettiin alkuperäistiedoissa, ei kolmessa tulossarakkeessa.",
                  "Yritystila Retired säilytettiin alkuperäistiedoissa ilman tulkintaa.",
                  "Yritystila Skipped säilytettiin alkuperäistiedoissa ilman tulkintaa."}));

  // The same two athletes in a bench-only meet. The one without equipment takes "Equipped" from
  // the root, and the mode ends in _bp instead of _pl because it also follows the competition
  // type.
  const Json bench_meet = parse_brovix(competition(bench, "BenchPress", "<equipment>Equipped</equipment>"));
  EXPECT_EQ(bench_meet["competition_info"]["competition_type"], "bench_only");
  EXPECT_EQ(bench_meet["competitors"][1]["competition_mode"], "equipped_bp");  // the root's equipment
  EXPECT_EQ(bench_meet["groups"][0]["discipline"], "bench_only");
}

// ---- routes --------------------------------------------------------------------------------------

web::testing::ClientResponse upload(web::testing::Client& client, const std::string& bytes,
                                    const std::string& field = "file") {
  // Builds the multipart body by hand. Each delimiter is "--" plus the boundary, the last one has
  // "--" after it as well, and an empty line separates the part's headers from the file. `field`
  // lets a test send a good file under the wrong name.
  const std::string boundary = "rakto-brovix-boundary";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                           "\"; filename=\"kisat.xml\"\r\nContent-Type: text/xml\r\n\r\n" + bytes + "\r\n--" +
                           boundary + "--\r\n";
  return client.request("POST", "/api/operations/brovix/preview", body,
                        {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

// One archive goes through its whole life here, so the steps depend on each other: the preview
// gives the token, the import uses it up and gives the file name, and the list and read need that
// file.
TEST(BrovixRoutesTest, PreviewImportListAndRead) {
  Desk desk;
  operations_test::put_roster();
  // Copied before anything is uploaded, to be compared after the import.
  const Json live_before = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITION_INFO;
  }();

  // The content is valid and only the field name is wrong, so the refusal comes from the route and
  // not from the reader.
  auto no_file = upload(desk.client(), competition(kMatti), "other");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(error_of(no_file), "Valitse Brovix XML -tiedosto.");
  // One byte over the limit still gets the reader's own message with status 400, so the web layer
  // has to let a request of this size through.
  auto large = upload(desk.client(), std::string(preparation::operations::MAX_XML_BYTES + 1, ' '));
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(error_of(large), "XML-tiedosto puuttuu tai ylittää 8 Mt:n kokorajan.");
  EXPECT_EQ(error_of(upload(desk.client(), "<!DOCTYPE x><competition/>")),
            "XML:n DTD- ja entiteettimäärityksiä ei sallita.");

  auto preview = upload(desk.client(), competition(kMatti));
  ASSERT_EQ(preview.status, 200) << preview.body;
  const Json answer = body_of(preview);
  const std::string token = answer["token"];
  // The token is passed back to the import in place of the file, so the server works from the
  // previewed content and not from a second upload.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(answer["expires_in"], 300);
  EXPECT_EQ(answer["description"], "Brovix-arkiston tuonti");
  EXPECT_GT(answer["count"].get<int>(), 0);
  EXPECT_TRUE(answer.contains("changes"));
  EXPECT_TRUE(answer.contains("truncated"));
  EXPECT_EQ(answer["archive"]["competitors"][0]["last_name"], "Virtanen");
  // The warnings are given both beside the archive and inside it, and the two must agree.
  EXPECT_EQ(answer["warnings"], answer["archive"]["warnings"]);

  // Without the equipment choice the preview stays usable.
  auto unchosen = desk.post("/api/operations/brovix/import", Body{{"token", token}, {"confirm", true}});
  EXPECT_EQ(unchosen.status, 400);
  EXPECT_EQ(error_of(unchosen), "Vahvista arkiston varustemuoto.");
  auto imported = desk.post("/api/operations/brovix/import",
                            Body{{"token", token}, {"confirm", true}, {"equipment", "equipped"}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json done = body_of(imported);
  const std::string filename = done["filename"];
  // The server makes up the name itself, with 32 hexadecimal digits; nothing of the uploaded
  // "kisat.xml" is in it.
  EXPECT_TRUE(std::regex_match(filename, std::regex("^brovix-archive-[0-9a-f]{32}\\.json$"))) << filename;
  EXPECT_EQ(done, (Json{{"filename", filename}, {"ok", true}}));

  // The stored file is the preview with the user's choice applied: the mode changes from the
  // assumed classic_pl to equipped_pl, and the warnings are left out. The file also carries its
  // own name in state_filename.
  const Json stored = Json::parse(core_test::read_file(desk.data() / filename));
  EXPECT_FALSE(stored.contains("warnings"));
  EXPECT_TRUE(stored["competition_info"]["archive_only"].get<bool>());
  EXPECT_EQ(stored["competition_info"]["state_filename"], filename);
  EXPECT_EQ(stored["competition_info"]["equipment_mode"], "equipped");
  EXPECT_EQ(stored["competitors"][0]["equipment"], "equipped");
  EXPECT_EQ(stored["competitors"][0]["competition_mode"], "equipped_pl");
  // The archive has to be found in the snapshot database too, under the same name as the file.
  EXPECT_TRUE(core::load_state_snapshot_from_db(filename));
  EXPECT_TRUE(journaled("brovix_archive_import"));
  {
    // The live competition is untouched.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Compared under the lock, since the server's workers share this state.
    EXPECT_EQ(core::state().COMPETITION_INFO, live_before);
  }
  // The token is used up.
  EXPECT_EQ(error_of(desk.post("/api/operations/brovix/import",
                               Body{{"token", token}, {"confirm", true}, {"equipment", "classic"}})),
            "Esikatselua ei löytynyt. Aloita uudelleen.");

  // A file that cannot be read is left out of the list.
  core_test::write_file(desk.data() / "brovix-archive-broken.json", "{not json");
  // The broken file has a name of the right form but content that is not JSON. The list has to
  // leave it out without failing as a whole, so one entry remains.
  const Json list = body_of(desk.get("/api/operations/archives"));
  ASSERT_EQ(list.size(), 1u);
  // The count is the number of competitors, here Matti alone.
  EXPECT_EQ(list[0], (Json{{"filename", filename}, {"name", "Kevätkisat"}, {"date", "2019-04-06"}, {"count", 1},
                           {"source", "Brovix"}, {"source_only", false}}));

  auto read = desk.get("/api/operations/archives/" + filename);
  ASSERT_EQ(read.status, 200);
  // Reading gives the whole stored document, not the summary used in the list.
  EXPECT_EQ(body_of(read), stored);
  // The names fail in different ways: dots in place of an identifier, an encoded "..\x", a file
  // without an archive prefix, and a wrong extension. They are refused with 400 for their form
  // alone, whether or not such a file exists.
  for (const std::string name : {"brovix-archive-..json", "brovix-archive-%2E%2E%5Cx.json", "state.json",
                                 "okpa-archive-x.txt"}) {
    auto refused = desk.get("/api/operations/archives/" + name);
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(error_of(refused), "Virheellinen arkistonimi.") << name;
  }
  // This name has the right form, so the answer is "not found" instead of "invalid name". It also
  // shows that the okpa-archive- prefix is accepted and that fewer than 32 digits will do.
  EXPECT_EQ(error_of(desk.get("/api/operations/archives/okpa-archive-00.json")), "Arkistoa ei löytynyt.");

  // Staff only.
  auto anonymous = desk.server().client();
  // A new client carries no session cookie, so the list answers 401 even though an archive exists.
  EXPECT_EQ(anonymous->get("/api/operations/archives").status, 401);
}

}  // namespace preparation_operations_brovix_archive_test
