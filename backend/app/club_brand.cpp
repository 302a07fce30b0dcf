/*
 * Answers club brands for the competitor view from the club register, through one memo shared by
 * the threads that ask. The mutex is taken once to find a kept brand and again to keep a new one;
 * the brand is read between the two without it, so a slow register does not hold up other clubs'
 * hits.
 */
#include "app/club_brand.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/view/club_brand_source.hpp"
#include "reference/club_registry.hpp"

namespace app {
namespace {

using Json = nlohmann::ordered_json;

class BrandMemo {
 public:
  Json brand(std::string_view club_name) {
    // Read before the brand, so a write in between leaves the answer under the older version and
    // not the newer.
    const std::string version = reference::club_register_version();
    const std::string name(club_name);
    {
      std::lock_guard lock(mutex_);
      if (version != version_) {
        brands_.clear();
        version_ = version;
      }
      auto it = brands_.find(name);
      if (it != brands_.end()) return it->second;
    }
    Json brand;
    try {
      brand = reference::club_brand(Json(name));
    } catch (const std::exception&) {
      return Json{{"club_name", name},
                  {"club_full_name", name},
                  {"club_city", ""},
                  {"club_logo_url", ""},
                  {"club_logo_status", "missing"}};
    }
    std::lock_guard lock(mutex_);
    // A write during the lookup may have made this answer old: keep it only
    // under the version it was read in.
    if (reference::club_register_version() == version && version_ == version) brands_[name] = brand;
    return brand;
  }

 private:
  std::mutex mutex_;
  std::string version_;
  std::unordered_map<std::string, Json> brands_;
};

}  // namespace

void install_club_register_brand() {
  // Static, so the lambda reaches it without a capture and a repeated install keeps the same memo.
  static BrandMemo memo;
  core::view_services::install_club_brand_source(core::view_services::ClubBrandSource{
      [](std::string_view club_name) { return memo.brand(club_name); },
      [] { return reference::club_register_version(); }});
}

}  // namespace app
