// The identity cards of reset weigh-ins stay out of what clients receive of
// the competition flow.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "preparation/weighin_reset.hpp"

namespace preparation_weighin_reset_flow_test {

// Stores a card with a recognisable id and looks for both the id and its key in the serialised
// payload, so a copy nested at any depth would be found.
TEST(WeighinResetFlow, CardsAreNotInThePublicFlowPayload) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().reset();
  core::state().COMPETITION_FLOW[preparation::WEIGHIN_RESET_IDENTITIES_KEY] =
      nlohmann::ordered_json{{"r1", {{"id", "c-secret"}, {"registration_id", "r1"}}}};
  const nlohmann::ordered_json payload = flow::build_competition_flow_payload();
  // Shows that a real payload was built, since the two searches below would also succeed on an
  // empty one.
  EXPECT_TRUE(payload.contains("competition_phase"));
  EXPECT_EQ(payload.dump().find("c-secret"), std::string::npos);
  EXPECT_EQ(payload.dump().find(preparation::WEIGHIN_RESET_IDENTITIES_KEY), std::string::npos);
  // The state is global, so the card must not remain for later tests.
  core::state().reset();
}

}  // namespace preparation_weighin_reset_flow_test
