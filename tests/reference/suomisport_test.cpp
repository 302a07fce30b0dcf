// Licence settings, the token and paging rules of the client, and the
// matching of licence rows to athletes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "reference/suomisport.hpp"
#include "reference/text.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference_suomisport_test {

using Json = nlohmann::ordered_json;

// Answers from a function; records what was asked.
class ScriptedHttp : public util::HttpClient {
 public:
  // A test has to set this before the client sends anything, because calling an empty
  // std::function throws std::bad_function_call. It can be replaced midway while the same client
  // goes on using this object.
  std::function<util::HttpResponse(const util::HttpRequest&)> answer;
  std::vector<util::HttpRequest> requests;
  // The request is recorded before the answer runs, so it is in the list even when the answer
  // throws. Token requests are recorded too, which matters to tests that count or index the list.
  util::HttpResponse send(const util::HttpRequest& request) override {
    requests.push_back(request);
    return answer(request);
  }
};

util::HttpResponse json_answer(const Json& body) {
  util::HttpResponse r;
  r.status = 200;
  r.body = body.dump();
  return r;
}

// Every setting is filled in, so a test can clear one field and see the effect of that field
// alone. The base URL ends in a slash on purpose: paths are given both as "/x" and as "x", and
// either must join with exactly one slash.
reference::SuomisportConfig ready_config() {
  reference::SuomisportConfig c;
  c.api_base_url = "https://api.example/v2/";
  c.token_url = "https://api.example/oauth2/token";
  c.client_id = "id";
  c.client_secret = "secret";
  c.sports_federation_id = 1;
  c.licence_period_id = 2;
  c.sport_id = 3;
  return c;
}

TEST(SuomisportConfigTest, SettingsComeFromTheEnvironmentAndIdsFromTheCompetition) {
  util::ScopedEnv base("SUOMISPORT_API_BASE_URL", std::nullopt);
  util::ScopedEnv token("SUOMISPORT_TOKEN_URL", " https://token.example/t ");
  util::ScopedEnv id("SUOMISPORT_CLIENT_ID", "abc");
  util::ScopedEnv secret("SUOMISPORT_CLIENT_SECRET", std::nullopt);
  // The URL placed here has to be ignored, since addresses are read from the environment and the
  // unset variable gives the default. The ids show the parsing: " 11 " is trimmed to 11, "12a"
  // gives no id instead of 12, and the number 33 is taken as it is. The blank keyword falls back
  // to "antidoping".
  const Json info{{"suomisport_api_base_url", "https://evil.example"},
                  {"suomisport_sports_federation_id", " 11 "},
                  {"suomisport_licence_period_id", "12a"},
                  {"suomisport_sport_id", 33},
                  {"suomisport_antidoping_param_keyword", " "}};
  const auto config = reference::load_suomisport_config(info);
  EXPECT_EQ(config.api_base_url, reference::DEFAULT_SUOMISPORT_API_BASE_URL);
  EXPECT_EQ(config.token_url, "https://token.example/t");
  EXPECT_EQ(config.sports_federation_id, 11);
  EXPECT_FALSE(config.licence_period_id);
  EXPECT_EQ(config.sport_id, 33);
  EXPECT_EQ(config.antidoping_param_keyword, "antidoping");
  // The status tells only whether the id and the secret are configured, as booleans. Both the
  // secret and the licence period are absent here, so the last check does not show which of them
  // alone would block the sync.
  const Json status = reference::config_status(config);
  EXPECT_EQ(status["client_id_configured"], true);
  EXPECT_EQ(status["client_secret_configured"], false);
  EXPECT_TRUE(status["licence_period_id"].is_null());
  EXPECT_EQ(status["ready_for_sync"], false);
}

TEST(SuomisportClientTest, TokenIsReusedUntilThirtySecondsBeforeItsExpiry) {
  // The clock is installed for the whole process, so the test keeps its own pointer to advance it
  // and must put the default back with set_clock(nullptr) before it ends.
  auto clock = std::make_shared<util::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000)));
  util::set_clock(clock);
  ScriptedHttp http;
  int tokens = 0;
  // The lambda below captures this by reference, so assigning a new value later changes what the
  // next token request receives. The spaces around t1 check that the token is trimmed.
  Json token_answer{{"access_token", " t1 "}};
  http.answer = [&](const util::HttpRequest& request) {
    if (request.url.find("/oauth2/token") != std::string::npos) {
      ++tokens;
      EXPECT_EQ(request.basic_auth_password, "secret");
      EXPECT_EQ(request.body, "grant_type=client_credentials");
      return json_answer(token_answer);
    }
    EXPECT_EQ(request.basic_auth_password, "");
    // rfind with position 0 is a "starts with" test. It holds for both "/x" and "x", and the empty
    // password above shows that the client credentials go to the token endpoint only.
    EXPECT_EQ(request.url.rfind("https://api.example/v2/x", 0), 0u) << request.url;
    return json_answer(Json::array());
  };
  reference::SuomisportClient client(ready_config(), http);
  client.request_json("GET", "/x");
  EXPECT_EQ(client.access_token(), "t1");
  // The token counts as usable until 30 s before its expiry, here 300 - 30 = 270 s. At 269 s it is
  // reused; the two seconds added below make 271 s and force a second fetch.
  clock->advance(std::chrono::seconds(269));
  client.request_json("GET", "x");
  EXPECT_EQ(tokens, 1);  // 300 s lifetime without expires_in
  clock->advance(std::chrono::seconds(2));
  // A lifetime of 30 s would be used up at once by the 30 s margin, so it is raised to 60 s, as
  // the expiry check below shows. The token is then good for 60 - 30 = 30 s: reused at 29 s,
  // fetched again at 31 s.
  token_answer = Json{{"access_token", "t2"}, {"expires_in", 30}};
  client.request_json("GET", "x");
  EXPECT_EQ(tokens, 2);
  EXPECT_DOUBLE_EQ(client.token_expires_at() - util::unix_time(), 60.0);
  clock->advance(std::chrono::seconds(29));
  client.request_json("GET", "x");
  EXPECT_EQ(tokens, 2);
  clock->advance(std::chrono::seconds(2));
  client.request_json("GET", "x");
  EXPECT_EQ(tokens, 3);

  // An answer without access_token has to become an error. The clock jumps an hour so that the
  // cached token has surely run out and the client must ask again.
  token_answer = Json{{"token_type", "bearer"}};
  clock->advance(std::chrono::seconds(3600));
  try {
    client.request_json("GET", "x");
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message is checked too.
    ADD_FAILURE();
  } catch (const reference::SuomisportError& error) {
    EXPECT_EQ(std::string(error.what()), "Suomisport access token puuttui vastauksesta.");
  }
  util::set_clock(nullptr);

  // A missing secret throws, whereas a missing sport id in the paging test gives an empty list.
  auto no_secret = ready_config();
  no_secret.client_secret.clear();
  reference::SuomisportClient without(no_secret, http);
  EXPECT_THROW(without.fetch_user_licences_for_sport(), reference::SuomisportError);
}

TEST(SuomisportClientTest, PagingFollowsListsAndPageObjects) {
  ScriptedHttp http;
  std::vector<std::string> pages;
  http.answer = [&](const util::HttpRequest& request) {
    if (request.url.find("token") != std::string::npos) return json_answer(Json{{"access_token", "t"}});
    pages.push_back(request.url);
    // Page 0 is full with 500 rows and the next has 499. The short page ends the listing, so two
    // requests bring 500 + 499 = 999 rows and no third page is asked for.
    const bool first = request.url.find("page=0") != std::string::npos;
    Json rows = Json::array();
    for (int i = 0; i < (first ? 500 : 499); ++i) rows.push_back(Json{{"n", i}});
    return json_answer(rows);
  };
  reference::SuomisportClient client(ready_config(), http);
  EXPECT_EQ(client.fetch_user_licences_for_sport().size(), 999u);
  ASSERT_EQ(pages.size(), 2u);
  // The path carries the federation, period and sport ids of ready_config() in that order: 1, 2
  // and 3.
  EXPECT_EQ(pages[0], "https://api.example/v2/user-licence/1/2/sport/3?includeSportParams=true&page=0&size=500");

  pages.clear();
  http.answer = [&](const util::HttpRequest& request) {
    if (request.url.find("token") != std::string::npos) return json_answer(Json{{"access_token", "t"}});
    pages.push_back(request.url);
    // Page objects bring their own size and total. Two rows are a full page of size 2, and 2 is
    // less than the total of 3, so a second page follows. After it 4 rows reach the total; the
    // surplus row is kept, not cut off.
    return json_answer(Json{{"content", Json::array({Json{{"n", 1}}, Json{{"n", 2}}})},
                            {"pageable", Json{{"total", 3}, {"size", 2}}}});
  };
  EXPECT_EQ(client.paged_get("/licence-period/1").size(), 4u);  // the total is reached after the second page
  EXPECT_EQ(pages.size(), 2u);

  auto no_ids = ready_config();
  no_ids.sport_id.reset();
  EXPECT_TRUE(reference::SuomisportClient(no_ids, http).fetch_user_licences_for_sport().empty());
}

// Each page within its own deadline and the listing within its whole one:
// a service that answers every page slowly cannot hold the sync for 100 pages.
TEST(SuomisportClientTest, TheWholeListingHasADeadline) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  ScriptedHttp http;
  http.answer = [&](const util::HttpRequest& request) {
    // The long lifetime keeps the token valid to the end of the test, 750 s on this clock, so no
    // second token request gets into the recorded list.
    if (request.url.find("token") != std::string::npos) return json_answer(Json{{"access_token", "t"}, {"expires_in", 3600}});
    // Time moves only here, 50 s for each page. The pages start at 0, 50 and 100 s, and the third
    // leaves the clock at 150 s, past the 120 s allowed. Each page is full at size 1 and gives no
    // total, so nothing but the deadline can end the listing.
    clock->advance(std::chrono::seconds(50));
    return json_answer(Json{{"content", Json::array({Json{{"n", 1}}})}, {"pageable", Json{{"size", 1}}}});
  };
  reference::SuomisportClient client(ready_config(), http);
  try {
    client.paged_get("/licence-period/1", {}, 1);
    ADD_FAILURE() << "the listing went on past its deadline";
  } catch (const reference::SuomisportError& error) {
    EXPECT_EQ(std::string(error.what()), "Suomisport-haku ei valmistunut aikarajassa.");
  }
  // 30 s a page, 120 s in all: the third page gets what was left of it.
  std::vector<std::chrono::milliseconds> deadlines;
  // A request without a deadline would show up as 0 ms and fail the comparison. The first entry,
  // 20 s, belongs to the token request; the other three are the pages.
  for (const auto& request : http.requests) deadlines.push_back(request.total_timeout.value_or(std::chrono::milliseconds(0)));
  EXPECT_EQ(deadlines, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(20), std::chrono::seconds(30),
                                                               std::chrono::seconds(30), std::chrono::seconds(20)}));
  // A single request outside a listing keeps its own deadline only.
  http.requests.clear();
  // The clock is now far beyond the listing's limit, so a deadline left behind in the client would
  // shorten this request or make it fail.
  clock->advance(std::chrono::seconds(600));
  client.request_json("GET", "/x");
  EXPECT_EQ(http.requests.back().total_timeout, std::chrono::seconds(30));
  util::set_clock(nullptr);
}

// The birth date is passed as Json because rows bring it both as text and as a number. The licence
// name contains the user id, which shows later which row an athlete was given.
Json row(const std::string& user_id, const std::string& sport_id, const std::string& first, const std::string& last,
         const Json& birth, Json params = Json::array()) {
  return Json{{"user", Json{{"id", user_id}, {"sportId", sport_id}, {"firstName", first}, {"lastName", last},
                            {"birthDate", birth}, {"sportParameters", params}}},
              {"licence", Json{{"name", "Lisenssi " + user_id}}}};
}

core::Registrant athlete(const std::string& id, const std::string& first, const std::string& last, std::int64_t year,
                         const std::string& sport_id = "") {
  core::Registrant r;
  r.id = id;
  r.first_name = first;
  r.last_name = last;
  r.birth_year = year;
  r.suomisport_sport_id = sport_id;
  // A value set beforehand tells whether the sync wrote the field: a match replaces it, an
  // ambiguous result must leave it alone.
  r.suomisport_user_id = "kept";
  return r;
}

TEST(LicenceMatchingTest, SportIdFirstThenNamesAndBirthYear) {
  core::Table<core::Registrant> athletes;
  athletes.insert({"a", athlete("a", "Väinö", "Eri Nimi", 1980, "S1")});      // by sport id, names differ
  athletes.insert({"b", athlete("b", "Aino", "Ääkkönen", 1990, "S-unknown")});  // falls back to names
  athletes.insert({"c", athlete("c", "Olli", "Østby", 1970)});                // ø disappears from the key
  athletes.insert({"d", athlete("d", "Kaksi", "Rivia", 1999, "S2")});         // two rows: ambiguous
  athletes.insert({"e", athlete("e", "Ei", "Vuotta", 0)});                   // no birth year
  // The birth year has to come out of four forms: "1980-01-01", "02.03.1990", the number 1970 and
  // the bare "1999". Rows u4 and u5 share the sport id S2, so neither may be chosen for athlete d.
  const std::vector<Json> rows{
      row("u1", "S1", "Joku", "Muu", "1980-01-01"),
      row("u2", "S9", "Aino", "Aakkonen", "02.03.1990",
          Json::array({Json{{"name", "Antidoping agreement"}, {"value", "NOT_SIGNED"}}})),
      row("u3", "S3", "OLLI", "stby", 1970, Json::array({Json{{"code", "antidoping"}, {"value", "2025"}}})),
      row("u4", "S2", "X", "Y", "1999"),
      row("u5", "S2", "X", "Y", "1999"),
  };
  const Json summary = reference::sync_entities_with_user_licences(athletes, rows, "antidoping");
  // The counts add up: 3 matched + 1 not found + 1 ambiguous = 5 checked, and 1 by sport id + 2 by
  // name = 3 matched. No agreement counts as valid, because the three matched athletes end up
  // unknown, missing and configured.
  EXPECT_EQ(summary, (Json{{"checked", 5}, {"matched", 3}, {"matched_by_sport_id", 1},
                           {"matched_by_name_birth_year", 2}, {"not_found", 1}, {"ambiguous", 1},
                           {"licence_valid", 3}, {"antidoping_valid", 0}}));
  const auto& a = athletes.at("a");
  EXPECT_EQ(a.suomisport_match_source, "sport_id");
  EXPECT_EQ(a.suomisport_user_id, "u1");
  EXPECT_EQ(a.suomisport_antidoping_status, "unknown");
  const auto& b = athletes.at("b");
  EXPECT_EQ(b.suomisport_match_source, "name_birth_year");
  EXPECT_EQ(b.suomisport_sport_id, "S-unknown");  // an own sport id stays
  EXPECT_EQ(b.suomisport_antidoping_status, "missing");
  EXPECT_EQ(b.suomisport_antidoping_value, "NOT_SIGNED");
  EXPECT_EQ(b.suomisport_licence_name, "Lisenssi u2");
  const auto& c = athletes.at("c");
  // This athlete had no sport id, so the row's id is filled in. The agreement is found through the
  // parameter's code here, through its name for athlete b.
  EXPECT_EQ(c.suomisport_sport_id, "S3");
  EXPECT_EQ(c.suomisport_antidoping_status, "configured");
  const auto& d = athletes.at("d");
  EXPECT_EQ(d.suomisport_licence_status, "ambiguous");
  EXPECT_EQ(d.suomisport_match_source, "ambiguous");
  EXPECT_EQ(d.suomisport_user_id, "kept");
  const auto& e = athletes.at("e");
  EXPECT_EQ(e.suomisport_licence_status, "not_found");
  EXPECT_EQ(e.suomisport_match_source, "none");
  // 19 characters of date and time plus the 6 of the "+00:00" offset make 25, so the time is in
  // UTC without fractions of a second.
  EXPECT_EQ(e.suomisport_checked_at.size(), 25u);
  EXPECT_EQ(e.suomisport_checked_at.substr(19), "+00:00");
}

TEST(LicenceMatchingTest, AntidopingWordsAndNameKeys) {
  // The keyword is lower case and only part of the parameter's name, so these checks also rely on
  // a match that ignores case and accepts a substring.
  auto status = [](const std::string& value) {
    return reference::resolve_antidoping_status(
               Json{{"sportParameters", Json::array({Json{{"name", "Antidoping agreement"}, {"value", value}}})}},
               "antidoping")
        .first;
  };
  EXPECT_EQ(status("Kyllä"), "valid");
  EXPECT_EQ(status(" voimassa "), "valid");
  EXPECT_EQ(status("NOT_SIGNED"), "missing");
  EXPECT_EQ(status("Puuttuu"), "missing");
  EXPECT_EQ(status("2025"), "configured");
  // A parameter that exists with an empty value is still "configured"; "unknown" is kept for a
  // person without such a parameter, as the next check shows.
  EXPECT_EQ(status(""), "configured");
  EXPECT_EQ(reference::resolve_antidoping_status(Json::object(), "antidoping").first, "unknown");
  // In the name key ä becomes a and the hyphen becomes a space, while Ø is dropped altogether. The
  // lookup key below also removes spaces and hyphens, and turns ß into ss.
  EXPECT_EQ(reference::ascii_name_key("Meikäläinen-Virtanen"), "meikalainen virtanen");
  EXPECT_EQ(reference::ascii_name_key("Ääkkönen"), reference::ascii_name_key("Aakkonen"));
  EXPECT_EQ(reference::ascii_name_key("Østby"), "stby");
  EXPECT_EQ(reference::lookup_key("IK-Ässä ry"), "ikassary");
  EXPECT_EQ(reference::lookup_key("Søgne Straße"), "sgnestrasse");
}

}  // namespace reference_suomisport_test
