// The imports as a secretary's browser uses them: over HTTP with a
// Socket.IO page listening, from the federation form to a weighed-in meet.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import_test_support.hpp"
#include "util/workbook_fixtures.hpp"
#include "web/test_client.hpp"

namespace preparation_import_end_to_end_test {

using import_test::body_of;
using import_test::compact;
using import_test::ImportServer;
using import_test::Json;
using import_test::Part;

class Page {
 public:
  explicit Page(std::uint16_t port) {
    EXPECT_EQ(socket_.connect("127.0.0.1", port, "/socket.io/?EIO=4&transport=websocket"), 101);
    EXPECT_EQ(socket_.receive().value_or("").substr(0, 1), "0");
    socket_.send_text("40");
    EXPECT_EQ(socket_.receive().value_or("").substr(0, 2), "40");
  }
  // The names of the next `count` events (pings and other frames skipped).
  std::vector<std::string> events(std::size_t count) {
    std::vector<std::string> names;
    while (names.size() < count) {
      const auto frame = socket_.receive(std::chrono::milliseconds(5000));
      if (!frame) break;
      if (*frame == "2") {
        socket_.send_text("3");
        continue;
      }
      if (frame->rfind("42", 0) == 0) names.push_back(Json::parse(frame->substr(2))[0].get<std::string>());
    }
    return names;
  }

 private:
  web::testing::WebSocketClient socket_;
};

TEST(ImportEndToEnd, FromTheFormToAWeighedInMeet) {
  ImportServer desk;
  Page page(desk.server().port());

  auto form = desk.upload("/api/registrations/import_okpa_xls",
                          {Part{"file", workbook_fixtures::xls_fixture("okpa_powerlifting.xls"), "lomake.xls"}});
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(body_of(form)["imported"], 3);
  EXPECT_EQ(page.events(1), std::vector<std::string>{"update_competitors"});

  auto csv = desk.upload("/api/registrations/import_csv",
                         {Part{"file", "first_name;last_name;birth_year;declared_category_id;gender\n"
                                       "Csv;Nostaja;1992;74M;m\n",
                               "lista.csv"}});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(compact(csv), R"({"message":"ok","imported":1,"skipped":0})");

  // The organiser's own table: the form's lifter again (matched by name and
  // birth year) and a newcomer without a sex column.
  const std::string xlsx = workbook_fixtures::write_xlsx([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Nostajat");
    const char* headers[] = {"Nimi", "SV", "Sarja", "Paino", "Kyykky1", "Penkki1", "Maastaveto1", "Ryhmä"};
    for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, c, headers[c], nullptr);
    worksheet_write_string(ws, 1, 0, "Aino Aalto", nullptr);
    worksheet_write_number(ws, 1, 1, 2007, nullptr);
    worksheet_write_string(ws, 1, 2, "N_N18_57_PL", nullptr);
    worksheet_write_number(ws, 1, 3, 56.3, nullptr);
    worksheet_write_number(ws, 1, 4, 100, nullptr);
    worksheet_write_number(ws, 1, 5, 55, nullptr);
    worksheet_write_number(ws, 1, 6, 120, nullptr);
    worksheet_write_number(ws, 1, 7, 1, nullptr);
    worksheet_write_string(ws, 2, 0, "Uusi Tulokas", nullptr);
    worksheet_write_number(ws, 2, 1, 1999, nullptr);
    worksheet_write_string(ws, 2, 2, "83", nullptr);
  });
  auto preview = desk.upload("/api/quick_import/preview", {Part{"file", xlsx, "nostajat.xlsx"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  Json rows = body_of(preview)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["valid"]);
  EXPECT_FALSE(rows[1]["valid"]);  // sex unknown, class "83" unknown
  // The secretary completes the newcomer in the browser.
  rows[1]["gender"] = "male";
  rows[1]["category_id"] = "83M";

  auto commit = desk.post("/api/quick_import/commit", Json{{"rows", rows}}.dump());
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(body_of(commit)["created"], 2);
  EXPECT_EQ(body_of(commit)["groups_created"], 1);
  EXPECT_EQ(page.events(3),
            (std::vector<std::string>{"update_competitors", "update_groups", "competition_flow_updated"}));

  const Json competitors = body_of(desk.get("/api/competitors"));
  ASSERT_EQ(competitors.size(), 2u);
  EXPECT_EQ(competitors[0]["first_name"], "Aino");
  EXPECT_EQ(competitors[0]["lot_no"], 2);  // the lot the form gave her
  EXPECT_EQ(competitors[0]["category_id"], "N_N18_57_PL");
  EXPECT_EQ(competitors[1]["category_id"], "M_Miehet_83_PL");
  EXPECT_EQ(competitors[1]["lot_no"], 1);
  const Json groups = body_of(desk.get("/api/groups"));
  ASSERT_EQ(groups.size(), 1u);  // the ungrouped newcomer joins the group with room
  EXPECT_EQ(groups[0]["name"], "Ryhmä 1");
  EXPECT_EQ(groups[0]["competitors"].size(), 2u);
  const Json registrations = body_of(desk.get("/api/registrations"));
  ASSERT_EQ(registrations.size(), 5u);  // three from the form, one from the CSV, the newcomer
  EXPECT_EQ(registrations[1]["first_name"], "Aino");
  EXPECT_EQ(registrations[1]["lot_no"], 2);
}

}  // namespace preparation_import_end_to_end_test
