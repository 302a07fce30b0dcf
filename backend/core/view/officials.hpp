// The meet's officials register: `COMPETITION_INFO.officials`, its
// normaliser and the payload every officials and picture route answers with.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace core {

// Roles of the officials register with their Finnish labels, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> OFFICIAL_ROLE_OPTIONS{{
    {"competition_director", "Kilpailun johtaja"},
    {"secretary", "Kilpailusihteeri"},
    {"weighin", "Punnitus"},
    {"technical_controller", "Tekninen tarkastaja"},
    {"chief_referee", "Päätuomari"},
    {"side_referee", "Sivutuomari"},
    {"jury", "Jury"},
    {"speaker", "Kuuluttaja"},
    {"platform_manager", "Lavavastaava"},
    {"loader", "Lavamiehistö"},
    {"warmup", "Lämmittelyalue"},
    {"stream", "Striimaus"},
    {"camera", "Kamera"},
    {"music", "Musiikki"},
    {"awards", "Palkintojenjako"},
    {"first_aid", "Ensiapu"},
    {"other", "Muu tehtävä"},
}};

inline constexpr std::size_t MAX_COMPETITION_OFFICIALS = 500;

bool is_official_role(std::string_view key);

// A calendar date (YYYY-MM-DD, YYYYMMDD) or week date (YYYY-Www[-D],
// YYYYWww[D]) of ISO 8601 that names a real day.
bool is_iso8601_date(std::string_view text);

// The officials list in its normal form; anything but a list gives [].
// Uses the current time (local, with its offset) for missing time stamps.
nlohmann::ordered_json normalize_competition_officials(const nlohmann::ordered_json& value);

// {officials (each with profile_image_url), role_options, competition}.
// Writes the normalised list back into COMPETITION_INFO.officials (without
// saving). Takes STATE_IO_LOCK.
nlohmann::ordered_json competition_officials_payload();

// Makes the state loader run the officials list through the normaliser.
void install_officials_persistence_hook();

}  // namespace core
