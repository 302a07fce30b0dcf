// The competitor view brands clubs from the club register that the
// application installs at start-up, and a register write shows in the next
// competitor list although no lifter changed.
#include "core/view/competitor_view.hpp"
#include "reference/club_registry.hpp"
#include "results/results_meet_fixture.hpp"

namespace results_test {
namespace app_club_brand_test {

Json competitor(const Json& list, const std::string& id) {
  for (const auto& c : list) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}

TEST_F(ResultsMeetTest, TheCompetitorViewTakesTheRegistersBrandAndFollowsItsWrites) {
  const core::CompetitorViewOptions staff;
  Json list = Json::parse(core::build_competitor_list_text(staff));
  EXPECT_EQ(competitor(list, "aalto")["club_full_name"], "Kuulan Voimailijat ry");
  EXPECT_EQ(competitor(list, "aalto")["club_city"], "Oulu");
  EXPECT_EQ(competitor(list, "lahti")["club_full_name"], "Voima");
  EXPECT_EQ(competitor(list, "lahti")["club_logo_status"], "missing");

  reference::sync_club_reference_rows({Json{{"full_name", "Kuulan Voimailijat ry"}, {"short_name", "Kuula"},
                                            {"city", "Kempele"}},
                                       Json{{"full_name", "Voimaseura ry"}, {"short_name", "Voima"}}},
                                      "", "t", "online-2");
  list = Json::parse(core::build_competitor_list_text(staff));
  EXPECT_EQ(competitor(list, "aalto")["club_city"], "Kempele");
  EXPECT_EQ(competitor(list, "lahti")["club_full_name"], "Voimaseura ry");
  EXPECT_EQ(list, Json::parse(core::build_competitor_list_text_in_full(staff)));
}

}  // namespace app_club_brand_test
}  // namespace results_test
