#include "reference/sources.hpp"

#include <algorithm>
#include <cctype>

#include "util/settings.hpp"

namespace reference {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string setting_or(const char* name, const std::string& fallback) {
  std::string value = util::env_trimmed(name, "");
  return value.empty() ? fallback : value;
}

}  // namespace

std::string okpa_web_host() { return lower(setting_or("RAKTO_OKPA_WEB_HOST", std::string(DEFAULT_OKPA_WEB_HOST))); }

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

std::string url_scheme(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  return lower(std::string(url.substr(0, colon)));
}

}  // namespace reference
