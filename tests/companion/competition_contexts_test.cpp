// The joinable competitions other subsystems read through the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"

namespace companion_competition_contexts_test {

using Json = nlohmann::ordered_json;

// Fixture that runs against a real engine: a server started on a temporary folder registers the
// service, and the tests change the shared competition state beneath it. dir_ is declared before
// server_, so the folder outlives the server when the fixture is destroyed.
class CompetitionContexts : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    service_ = core::current_engine()->service<core::CompetitionContextsService>(core::SERVICE_COMPETITION_CONTEXTS);
    ASSERT_NE(service_, nullptr);
  }
  // The environment variable is process-wide and would leak into later tests. The server goes
  // before the state is reset, so it never runs on the emptied state.
  void TearDown() override {
    ::unsetenv("RAKTO_SPORT_PROFILE");
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // Takes the lock for one write and lets it go before the service is asked. Nothing is saved to
  // disk, so the contexts must follow the state in memory.
  void set_info(const char* key, Json value) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO[key] = std::move(value);
  }
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::shared_ptr<core::CompetitionContextsService> service_;
};

TEST_F(CompetitionContexts, MeetContextIsStableAndChangesWithTheCompetition) {
  set_info("name", "Kevät SM 2025");
  set_info("date", "2025-03-14");
  const std::vector<Json> first = service_->public_contexts();
  ASSERT_EQ(first.size(), 1u);
  const Json& context = first[0];
  EXPECT_EQ(context["competition"], (Json{{"id", "state.json"}, {"name", "Kevät SM 2025"}, {"date", "2025-03-14"}}));
  EXPECT_EQ(context["sport"], "powerlifting");
  EXPECT_EQ(context["read_only"], false);
  // The id has the shape of a 256-bit digest: 64 lower-case hex digits.
  const std::string id = context["context_id"];
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(service_->public_contexts()[0]["context_id"], id);
  EXPECT_EQ(service_->public_context(id), context);

  // One day's change in the date is enough for a new id, and the old id then finds nothing instead
  // of leading to the changed meet.
  set_info("date", "2025-03-15");
  EXPECT_NE(service_->public_contexts()[0]["context_id"], id);
  EXPECT_EQ(service_->public_context(id), std::nullopt);
}

TEST_F(CompetitionContexts, NameFallsBackAndOtherSportsHaveNoMeetContext) {
  // A name of two spaces counts as missing, so the fallback name is used.
  set_info("name", "  ");
  set_info("competition_type", "bench_only");
  const std::vector<Json> contexts = service_->public_contexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0]["competition"]["name"], "RAKTO");
  EXPECT_EQ(contexts[0]["sport"], "bench_only");

  set_info("competition_type", "telk");
  EXPECT_TRUE(service_->public_contexts().empty());
  // The type is set back to powerlifting first, so the empty list below can come only from the
  // environment variable, which wins over the stored type.
  set_info("competition_type", "powerlifting");
  ::setenv("RAKTO_SPORT_PROFILE", "telk", 1);
  EXPECT_TRUE(service_->public_contexts().empty());
}

}  // namespace companion_competition_contexts_test
