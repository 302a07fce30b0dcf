// The national sports-licence service: its settings, an OAuth2
// client-credentials client that reads the user licences of one sport page by
// page, and the matching of those licences to registrations and competitors.
//
// The two service addresses receive the credentials and the access token, so
// they come only from the environment (or the built-in defaults), never from
// competition data. The client secret goes only to the token endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/state.hpp"

namespace util {
class HttpClient;
class FetchDeadline;
}

namespace reference {

inline constexpr const char* DEFAULT_SUOMISPORT_API_BASE_URL = "https://api.suomisport.fi/api/public/v2";
inline constexpr const char* DEFAULT_SUOMISPORT_TOKEN_URL = "https://api.suomisport.fi/oauth2/token";

struct SuomisportConfig {
  std::string api_base_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::optional<std::int64_t> sports_federation_id;
  std::optional<std::int64_t> licence_period_id;
  std::optional<std::int64_t> sport_id;
  std::string antidoping_param_keyword = "antidoping";

  friend bool operator==(const SuomisportConfig&, const SuomisportConfig&) = default;
};

// Addresses and credentials from SUOMISPORT_API_BASE_URL, SUOMISPORT_TOKEN_URL,
// SUOMISPORT_CLIENT_ID and SUOMISPORT_CLIENT_SECRET (trimmed); the ids and the
// anti-doping keyword from the competition information.
SuomisportConfig load_suomisport_config(const nlohmann::ordered_json& competition_info);

// api_base_url, token_url, client_id_configured, client_secret_configured,
// sports_federation_id, licence_period_id, sport_id, antidoping_param_keyword,
// ready_for_sync. Never the secret itself.
nlohmann::ordered_json config_status(const SuomisportConfig& config);
bool ready_for_sync(const SuomisportConfig& config);

// A failure of the service or of the settings; the text carries no credential.
class SuomisportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t SUOMISPORT_MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
// Every page of one listing (a licence sync), the token included.
inline constexpr std::chrono::seconds SUOMISPORT_LISTING_DEADLINE{120};

class SuomisportClient {
 public:
  explicit SuomisportClient(SuomisportConfig config);
  SuomisportClient(SuomisportConfig config, util::HttpClient& http);

  // The rows of every page of `path` (pages from 0, `size` rows a page, at
  // most `max_pages` pages, all within SUOMISPORT_LISTING_DEADLINE). Throws
  // SuomisportError.
  std::vector<nlohmann::ordered_json> paged_get(const std::string& path,
                                                const std::vector<std::pair<std::string, std::string>>& query = {},
                                                int size = 500, int max_pages = 100);
  // Empty when one of the three ids is missing.
  std::vector<nlohmann::ordered_json> fetch_user_licences_for_sport();
  std::vector<nlohmann::ordered_json> fetch_licence_periods();
  // The parsed JSON answer, null for an empty body.
  nlohmann::ordered_json request_json(const std::string& method, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& query = {});

  const std::string& access_token() const { return token_; }
  double token_expires_at() const { return token_expires_at_; }

 private:
  void ensure_token();

  SuomisportConfig config_;
  util::HttpClient& http_;
  // The deadline of the listing under way, if any.
  const util::FetchDeadline* listing_deadline_ = nullptr;
  std::string token_;
  double token_expires_at_ = 0.0;
};

// Matching counters: checked, matched, matched_by_sport_id,
// matched_by_name_birth_year, not_found, ambiguous, licence_valid, antidoping_valid.
nlohmann::ordered_json sync_entities_with_user_licences(core::Table<core::Registrant>& registrations,
                                                        const std::vector<nlohmann::ordered_json>& rows,
                                                        const std::string& antidoping_param_keyword);
nlohmann::ordered_json sync_entities_with_user_licences(core::Table<core::Competitor>& competitors,
                                                        const std::vector<nlohmann::ordered_json>& rows,
                                                        const std::string& antidoping_param_keyword);

// "valid", "missing", "configured" or "unknown", with the parameter's value.
std::pair<std::string, std::string> resolve_antidoping_status(const nlohmann::ordered_json& row,
                                                              const std::string& keyword);

}  // namespace reference
