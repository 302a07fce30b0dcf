// Where the competitor view takes its club branding from: the club register,
// installed by the application at start-up (before serving). Without an
// installed source the view shows the neutral brand (the name as given for
// both names, no city or logo, status "missing").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core::view_services {

struct ClubBrandSource {
  // club_name, club_full_name, club_city, club_logo_url, club_logo_status.
  std::function<nlohmann::ordered_json(std::string_view club_name)> brand;
  // Changes whenever a brand may change while the meet stays the same (the
  // register's place, its writes).
  std::function<std::string()> version;
};
// An empty source puts the neutral brand back.
void install_club_brand_source(ClubBrandSource source);

// The installed source's version; "" without one. The competitor list text
// reuses a lifter's projection only under the same version.
std::string club_register_version();

}  // namespace core::view_services
