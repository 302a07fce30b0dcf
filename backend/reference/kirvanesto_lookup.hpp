// The administrator's personal-best lookup: POST "/api/kirvanesto_fetch_prs"
// (alias "/api/hvx_fetch_prs") fetches the Kirvanesto profile page of a name
// and birth year given by the caller and answers the classic and equipped
// bests of the page's record tables with the most frequent club. It writes
// nothing anywhere.
//
// Lock contract: the route gives up the request's hold of STATE_IO_LOCK for
// the fetch (2 MiB, 20 s in all, at most 3 redirects to the base address's
// host) and reads no competition state.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/html/decode.hpp"

namespace core {
class Engine;
}

namespace util {
class HttpClient;
}

namespace reference {

struct LiftBests {
  double squat = 0;
  double bench = 0;
  double deadlift = 0;
  double total = 0;
};

struct HvxResults {
  LiftBests classic;
  LiftBests equipped;
  std::string club_name;
};

inline constexpr std::string_view LOOKUP_USER_AGENT = "RAKTO/1.0 (+local manual lifter lookup)";
inline constexpr int LOOKUP_MAX_REDIRECTS = 3;

// The record tables ("Ennätykset (klassinen)", "(varuste)") and the club
// column of "Tulokset"; without record headings the older layout's rows
// (cells 3 to 6, a starred last cell for classic).
HvxResults parse_hvx_results(const util::HtmlPage& html);
// The same of a page of which nothing but its bytes is known.
HvxResults parse_hvx_results(std::string_view html);

// The answer of the lookup for a JSON body (throws web::DomainError 400, 404
// or 502). The fetch runs inside; the caller releases the state lock.
nlohmann::ordered_json kirvanesto_fetch_prs_answer(const nlohmann::ordered_json& body, util::HttpClient* client = nullptr);

// Registers both addresses of the lookup, role admin.
void register_personal_best_lookup(core::Engine& engine);

}  // namespace reference
