// The results meet in the groups of an award ceremony: A (Virta N_Naiset_63,
// Niemi N_N40_63, Berg M_Miehet_83), B (Lahti N_Naiset_63; Salo, Aalto and
// Carlsson, who failed all three squats, M_Miehet_83), P bench only (Ek
// M_Miehet_83_BP) and V (Vieras, unofficial). The lifter without any decided
// attempt is not in this meet.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "results/results_meet_fixture.hpp"

namespace results_test {

class AwardMeetTest : public ResultsMeetTest {
 protected:
  void SetUp() override {
    ResultsMeetTest::SetUp();
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"jury", "speaker"}) s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    s.COMPETITORS.erase("tyhja");
    s.GROUPS.clear();
    const std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>> groups{
        {"A", "Ryhmä A", "powerlifting", {"virta", "niemi", "berg"}},
        {"B", "Ryhmä B", "powerlifting", {"lahti", "salo", "aalto", "carlsson"}},
        {"P", "Penkki", "bench_only", {"ek"}},
        {"V", "Vieraat", "powerlifting", {"vieras"}},
    };
    for (const auto& [id, name, discipline, members] : groups) {
      core::Group group;
      group.id = id;
      group.name = name;
      group.discipline = discipline;
      group.competitors = members;
      s.GROUPS[id] = group;
    }
    core::save_state();
    pushes();
  }

  web::testing::ClientResponse get(const std::string& target, const std::string& role = "") {
    web::testing::Client client("127.0.0.1", server_->port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.request("GET", target, "", headers);
  }

  // The stored session and its own file, to prove a refusal left both alone.
  std::pair<std::string, std::string> stored_session_files() {
    return {state_file_text(), core_test::read_file(core::award_session_file())};
  }
};

// (group index, category index) of an award answer's session.
inline std::pair<std::int64_t, std::int64_t> position_of(const Json& answer) {
  const Json& session = answer.contains("award_session") ? answer["award_session"] : answer;
  return {session["current_group_index"].get<std::int64_t>(), session["current_category_index"].get<std::int64_t>()};
}

}  // namespace results_test
