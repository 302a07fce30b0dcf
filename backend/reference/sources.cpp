/*
 * Every address is put together from the environment settings when it is asked for, and a setting
 * that is empty after trimming counts as unset. A changed web host therefore moves the calendar
 * page, and also the club page and the events API unless these have settings of their own.
 */
#include "reference/sources.hpp"

#include "util/settings.hpp"
#include "util/text.hpp"

namespace reference {

namespace {

std::string setting_or(const char* name, const std::string& fallback) {
  std::string value = util::env_trimmed(name, "");
  return value.empty() ? fallback : value;
}

}  // namespace

std::string okpa_web_host() { return util::ascii_lower(setting_or("RAKTO_OKPA_WEB_HOST", std::string(DEFAULT_OKPA_WEB_HOST))); }

std::string okpa_club_source_url() {
  return setting_or("RAKTO_OKPA_CLUB_SOURCE_URL", "https://" + okpa_web_host() + "/liitto/jasenseurat/");
}

std::string okpa_calendar_page_url() { return "https://" + okpa_web_host() + "/tapahtumat/"; }

std::string okpa_events_api_url() {
  return setting_or("RAKTO_OKPA_EVENTS_API_URL", "https://" + okpa_web_host() + "/wp-json/tribe/events/v1/events");
}

std::string user_agent(std::string_view product) {
  const std::string maker = util::env_trimmed("RAKTO_MAKER_WEB_ADDRESS", "");
  std::string out(product);
  if (!maker.empty()) out += " (+" + maker + ")";
  return out;
}

std::vector<std::string> allowed_schemes_for(std::string_view url) {
  const auto colon = url.find("://");
  const bool plain = colon != std::string_view::npos && util::ascii_lower(url.substr(0, colon)) == "http";
  return {plain ? "http" : "https"};
}

}  // namespace reference
