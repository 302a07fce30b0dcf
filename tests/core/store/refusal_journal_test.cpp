// The intake of refusals of unproven senders: whatever the shape of a flood,
// its rows and its tables are bounded, its folds are keyed by what the server
// defines, every refusal is counted, and none of it reaches the meet's tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/event_journal.hpp"
#include "core/store/journal_test_support.hpp"
#include "core/store/refusal_journal.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"

namespace core_store_refusal_journal_test {

using journal_test::json;
using journal_test::JournalTest;
using namespace std::chrono_literals;

class RefusalJournalTest : public JournalTest {
 protected:
  void TearDown() override {
    util::set_clock(nullptr);
    JournalTest::TearDown();
  }

  // The journal's lines as they are on disk.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = core_test::read_file(journal());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

core::ApiMutationRow refusal(std::string address, std::string method, std::string endpoint, std::string path,
                             int status) {
  core::ApiMutationRow row;
  row.remote_addr = std::move(address);
  row.method = std::move(method);
  row.endpoint = std::move(endpoint);
  row.path = std::move(path);
  row.status = status;
  row.actor = util::JsonBox(json{{"kind", "network_client"}, {"username", ""}, {"role", ""},
                                 {"name", "Tuntematon verkkokäyttäjä"}, {"subject_id", ""}, {"device_id", ""}});
  return row;
}

std::string address(std::size_t i) {
  return "10.9." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
}

// Shapes of a flood, each through a journal of the default sizes: the rows it
// leaves, the refusals they count, and the tables' sizes.
TEST_F(RefusalJournalTest, FloodShapesLeaveBoundedRowsThatCountEveryRefusal) {
  const core::RefusalJournalOptions sizes;
  struct Shape {
    std::string what;
    std::size_t refusals;
    std::function<core::ApiMutationRow(std::size_t)> refusal_of;
    std::size_t rows;       // exactly, or at most when `at_most`
    bool at_most = false;
  };
  const std::string long_path = "/api/" + std::string(60 * 1024, 'x');
  const Shape shapes[] = {
      {"one path from one address", 500,
       [](std::size_t) { return refusal("10.1.1.1", "POST", "create_category", "/api/category", 401); },
       sizes.rows_per_address + 1},
      {"a new unknown path each", 500,
       [](std::size_t i) { return refusal("10.1.1.1", "POST", "", "/api/no/such/" + std::to_string(i), 404); },
       sizes.rows_per_address + 1},
      {"a new route parameter each", 500,
       [](std::size_t i) {
         return refusal("10.1.1.1", "DELETE", "delete_category", "/api/category/" + std::to_string(i), 401);
       },
       sizes.rows_per_address + 1},
      {"a 60 KB path each", 200,
       [&](std::size_t i) { return refusal("10.1.1.1", "POST", "", long_path + std::to_string(i), 404); },
       sizes.rows_per_address + 1},
      {"a handler's 404 of a new id each", 500,
       [](std::size_t i) {
         return refusal("10.1.1.1", "DELETE", "delete_category", "/api/category/" + std::to_string(i), 404);
       },
       sizes.rows_per_address + 1},
      {"the login's 429", 500,
       [](std::size_t) { return refusal("10.1.1.1", "POST", "login", "/api/login", 429); },
       sizes.rows_per_address + 1},
      // Rows of their own until every address's allowance is spent, then a
      // fold per address while the table holds them, the rest across addresses.
      {"5,000 addresses, a new unknown path each", 5000,
       [](std::size_t i) { return refusal(address(i), "POST", "", "/api/x" + std::to_string(i), 404); },
       sizes.rows_in_all + sizes.fold_keys + 1},
      {"1,024 addresses cycling four shapes", 8192,
       [](std::size_t i) {
         const std::string from = address(i % 1024);
         switch (i / 1024 % 4) {
           case 0: return refusal(from, "POST", "", "/api/x" + std::to_string(i), 404);
           case 1: return refusal(from, "DELETE", "delete_category", "/api/category/" + std::to_string(i), 401);
           case 2: return refusal(from, "POST", "create_group", "/api/group", 401);
           default: return refusal(from, "PUT", "", "/api/y" + std::to_string(i), 404);
         }
       },
       sizes.rows_in_all + sizes.fold_keys + 4, true},
  };
  std::size_t lines_before = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    core::RefusalJournal journal;
    for (std::size_t i = 0; i < shape.refusals; ++i) journal.note(shape.refusal_of(i));
    const auto held = journal.counts();
    EXPECT_LE(held.addresses_held, sizes.addresses);
    EXPECT_LE(held.folds_held, sizes.fold_keys);
    EXPECT_LE(held.shared_folds_held, sizes.shared_folds);
    journal.flush();

    const std::vector<std::string> written = lines();
    std::uint64_t counted = 0;
    std::size_t rows = 0;
    for (std::size_t i = lines_before; i < written.size(); ++i) {
      EXPECT_LT(written[i].size(), 8u * 1024) << "line " << i;
      const json row = util::parse_json_text(written[i]);
      EXPECT_EQ(row["event_type"], "api_mutation");
      EXPECT_LE(row["details"]["path"].get<std::string>().size(), sizes.path_bytes);
      EXPECT_LE(row["summary"].get<std::string>().size(), sizes.path_bytes + 8);
      EXPECT_EQ(row["details"]["payload"], json::object());
      counted += row["details"].value("count", std::uint64_t{1});
      ++rows;
    }
    lines_before = written.size();
    EXPECT_EQ(counted, shape.refusals);
    if (shape.at_most) {
      EXPECT_LE(rows, shape.rows);
    } else {
      EXPECT_EQ(rows, shape.rows);
    }
    const auto counts = journal.counts();
    EXPECT_EQ(counts.refusals, shape.refusals);
    EXPECT_EQ(counts.rows, rows);
    EXPECT_EQ(counts.folds_held + counts.shared_folds_held, 0u);
  }
  // None of it is the meet's.
  EXPECT_TRUE(history().empty());
}

// Folds are keyed by the address, the endpoint, the method and the status,
// never by the path; a fold that makes way for a newer one is folded across
// addresses with their number, and its refusals stay counted.
TEST_F(RefusalJournalTest, FoldsAreKeyedByWhatTheServerDefines) {
  core::RefusalJournal journal(core::RefusalJournalOptions{
      .rows_per_address = 0, .rows_in_all = 0, .fold_keys = 2, .shared_folds = 1});
  for (int i = 0; i < 10; ++i) journal.note(refusal("10.1.1.1", "POST", "", "/api/a" + std::to_string(i), 404));
  for (int i = 0; i < 3; ++i) journal.note(refusal("10.1.1.1", "POST", "", "/api/b", 405));
  // Two keys are held; a third makes the least recently used (the 404s) way.
  EXPECT_EQ(journal.counts().folds_held, 2u);
  for (int i = 0; i < 4; ++i) journal.note(refusal("10.1.1.2", "POST", "", "/api/c", 404));
  // A fourth makes the 405s way, and they find the table across addresses
  // full: folded by their status alone.
  for (int i = 0; i < 2; ++i) journal.note(refusal("10.1.1.3", "DELETE", "delete_group", "/api/group/1", 401));
  EXPECT_EQ(journal.counts().shared_folds_held, 2u);
  journal.flush();

  std::vector<json> rows;
  for (const json& event : journal_events()) rows.push_back(event["details"]);
  ASSERT_EQ(rows.size(), 4u);
  // The 404s of 10.1.1.1 across addresses, with the first path they had.
  const auto find = [&](const std::string& address, int status) {
    for (const json& row : rows) {
      if (row["remote_addr"] == address && row["status_code"] == status) return row;
    }
    return json();
  };
  const json across = find("", 404);
  EXPECT_EQ(across["count"], 10);
  EXPECT_EQ(across["addresses"], 1);
  EXPECT_EQ(across["path"], "/api/a0");
  const json by_status = find("", 405);
  EXPECT_EQ(by_status["count"], 3);
  EXPECT_EQ(by_status["endpoint"], "*");
  EXPECT_EQ(by_status["method"], "*");
  EXPECT_EQ(find("10.1.1.2", 404)["count"], 4);
  EXPECT_EQ(find("10.1.1.3", 401)["count"], 2);
  std::uint64_t counted = 0;
  for (const json& row : rows) counted += row.value("count", std::uint64_t{1});
  EXPECT_EQ(counted, 19u);
}

// A flood that goes on folds harder: each window that folded, followed by
// more refusals within a window, doubles the next, up to the longest; a
// quiet window brings it back.
TEST_F(RefusalJournalTest, AFloodThatGoesOnFoldsHarder) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  core::RefusalJournal journal(core::RefusalJournalOptions{.rows_per_address = 1, .rows_in_all = 10,
                                                           .window = 60s, .longest_window = 4min});
  auto burst = [&] {
    for (int i = 0; i < 5; ++i) journal.note(refusal("10.1.1.1", "POST", "login", "/api/login", 401));
  };
  std::vector<std::chrono::milliseconds> windows;
  burst();
  for (auto step : {61s, 121s, 241s, 241s}) {
    clock->advance(step);
    burst();
    windows.push_back(journal.counts().window);
  }
  EXPECT_EQ(windows, (std::vector<std::chrono::milliseconds>{120s, 240s, 240s, 240s}));
  // A window without a fold after the last that folded: back to a minute.
  auto one = [&] { journal.note(refusal("10.1.1.1", "POST", "login", "/api/login", 401)); };
  clock->advance(241s);
  one();
  EXPECT_EQ(journal.counts().window, 240s);
  clock->advance(241s);
  one();
  EXPECT_EQ(journal.counts().window, 60s);
  // A burst that stops is no flood that goes on.
  burst();
  clock->advance(24h);
  one();
  EXPECT_EQ(journal.counts().window, 60s);
  journal.flush();
  std::uint64_t counted = 0;
  for (const json& event : journal_events()) counted += event["details"].value("count", std::uint64_t{1});
  EXPECT_EQ(counted, 33u);
}

}  // namespace core_store_refusal_journal_test
