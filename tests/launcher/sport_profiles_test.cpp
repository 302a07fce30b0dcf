/*
 * Checks which sport profile slugs are accepted, which profiles may start, what the catalog hands
 * out and where a profile's data folder lies. Refusals pass through one helper that turns the
 * outcome of a call into text, so table rows can compare whole messages and treat success as one
 * more value. The folder test works on real folders and links below a temporary folder.
 */
#include "launcher/catalog/sport_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "launcher/launcher_fixture.hpp"

namespace launcher_sport_profiles_test {

namespace fs = std::filesystem;
using launcher::SportProfileError;
using Json = nlohmann::ordered_json;

// Other exception types are not caught and fail the test, so a refusal has to be a
// SportProfileError to match a row.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const SportProfileError& error) {
    return error.what();
  }
  return "(accepted)";
}

// One message covers bad characters, bad length, reserved names and values that are not strings.
constexpr const char* kUnsafe = "Profile slug must be a safe lowercase ASCII identifier.";

TEST(SportCatalog, SlugsAreRefusedNeverRepaired) {
  struct Case {
    std::string slug;
    std::string expected;
  };
  // "Unknown sport profile" shows that a slug passed the form check and failed only the lookup.
  // That marks the limits: 48 letters pass the form and 49 do not, and "com10" passes while
  // "com1", a Windows device name, does not.
  const std::vector<Case> cases = {
      {"Powerlifting", kUnsafe},
      {" powerlifting", kUnsafe},
      {"powerlifting ", kUnsafe},
      {"bench-only", kUnsafe},
      {"bench__only", kUnsafe},
      {"_bench", kUnsafe},
      {"bench_", kUnsafe},
      {"1bench", kUnsafe},
      {"pénk", kUnsafe},
      {"", kUnsafe},
      {"com1", kUnsafe},
      {"lpt9", kUnsafe},
      {"nul", kUnsafe},
      {"con", kUnsafe},
      {std::string(49, 'a'), kUnsafe},
      {std::string(48, 'a'), "Unknown sport profile: " + std::string(48, 'a')},
      {"com10", "Unknown sport profile: com10"},
      {"a", "Unknown sport profile: a"},
      {"bench_only", "(accepted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { launcher::get_sport_profile(c.slug); }), c.expected) << "slug '" << c.slug << "'";
  }
  // A number and a null go in as JSON, where the value need not be a string.
  EXPECT_EQ(refusal([] { launcher::validate_profile_slug(Json(5)); }), kUnsafe);
  EXPECT_EQ(refusal([] { launcher::validate_profile_slug(Json()); }), kUnsafe);
}

TEST(SportCatalog, ReadinessGate) {
  struct Case {
    // Both inputs are JSON so that a row can hold a wrong type, such as 1 or "true" for the
    // opt-in.
    Json slug;
    Json allow_pilot;
    std::string expected;
  };
  const std::string telk = ": Explicit pilot opt-in and the separately integrated TELK engine required.";
  // The rows show three groups: profiles that start with or without the opt-in, the two telk
  // profiles that need it, and two that stay refused even with it.
  const std::vector<Case> cases = {
      {"powerlifting", false, "(accepted)"},
      {"powerlifting", true, "(accepted)"},
      {"bench_only", false, "(accepted)"},
      {"bench_only", true, "(accepted)"},
      {"telk_max", false, "telk_max" + telk},
      {"telk_max", true, "(accepted)"},
      {"telk_reps", false, "telk_reps" + telk},
      {"telk_reps", true, "(accepted)"},
      {"weightlifting", true,
       "weightlifting: Startup disabled: judging, UI, Companion, persistence and exports not integrated."},
      {"supertotal", true, "supertotal: Startup disabled: five-lift flow and official points are not integrated."},
      // The opt-in must be a real boolean, checked before the slug.
      {"powerlifting", 1, "allow_pilot must be a boolean."},
      {"powerlifting", "true", "allow_pilot must be a boolean."},
      {"powerlifting", nullptr, "allow_pilot must be a boolean."},
      {"Not A Slug", 0, "allow_pilot must be a boolean."},
      {"Not A Slug", false, kUnsafe},
      {42, false, kUnsafe},
      {"a", false, "Unknown sport profile: a"},
  };
  for (const auto& c : cases) {
    // dump() keeps the quotes, so a failing row shows whether the opt-in was true or "true".
    EXPECT_EQ(refusal([&] { launcher::require_startable_profile(c.slug, c.allow_pilot); }), c.expected)
        << c.slug.dump() << " " << c.allow_pilot.dump();
  }
  // An accepted call also returns the profile itself, here checked by its port.
  EXPECT_EQ(launcher::require_startable_profile("telk_reps", true).http_port, 5020);
}

TEST(SportCatalog, CatalogIsSixProfilesInOrderAndCopiesChangeNothing) {
  Json first = launcher::sport_catalog();
  // ASSERT stops the test here on a wrong size, before the fixed indexes below are used.
  ASSERT_EQ(first.size(), 6u);
  std::vector<std::string> slugs;
  for (const auto& profile : first) {
    slugs.push_back(profile["slug"]);
    EXPECT_EQ(profile.size(), 16u);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"powerlifting", "bench_only", "telk_max", "telk_reps", "weightlifting",
                                             "supertotal"}));
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this checks the order of the keys as well as their
  // names. A sorting JSON type would put "competition_types" first.
  for (const auto& [key, value] : first[2].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "name", "status", "lifts", "competition_types", "http_port",
                                            "relay_port", "engine", "scoring", "readiness_note", "host", "label",
                                            "readiness", "operational", "operational_enabled", "pilot_available"}));
  EXPECT_EQ(first[2]["http_port"], 5010);
  EXPECT_EQ(first[2]["relay_port"], 8797);
  EXPECT_EQ(first[2]["host"], "0.0.0.0");
  // These three values match the gate above: telk_max can run, is not enabled by default, and is
  // open to a pilot.
  EXPECT_EQ(first[2]["operational"], true);
  EXPECT_EQ(first[2]["operational_enabled"], false);
  EXPECT_EQ(first[2]["pilot_available"], true);
  EXPECT_EQ(first[4]["operational"], false);
  EXPECT_EQ(first[5]["lifts"], Json({"squat", "snatch", "bench", "clean_and_jerk", "deadlift"}));

  // Changes a port and removes bench_only in this copy. The next call must still give six profiles
  // and port 5000, which shows that callers do not share the catalog's data.
  first[0]["http_port"] = 1;
  first.erase(1);
  const Json second = launcher::sport_catalog();
  EXPECT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0]["http_port"], 5000);
  // Without an argument the lookup falls back to powerlifting.
  EXPECT_EQ(launcher::get_sport_profile().slug, "powerlifting");
}

TEST(SportCatalog, ProfileDataDirectory) {
  // The comparisons below rely on this path being free of links, because the function resolves
  // links in the base.
  const launcher_test::TempFolder temp;
  const fs::path base = temp.path() / "sports";
  // A base that does not exist yet gives base/slug and creates nothing.
  EXPECT_EQ(launcher::profile_data_directory(base, "telk_reps"), base / "telk_reps");
  EXPECT_FALSE(fs::exists(base));
  // The base as plain text with a trailing slash must give the same folder, without an empty path
  // part.
  EXPECT_EQ(launcher::profile_data_directory(temp.path().string() + "/sports/", "telk_reps"), base / "telk_reps");

  // A relative base would make the data folder depend on the working directory.
  EXPECT_EQ(refusal([] { launcher::profile_data_directory("relative/sports", "telk_reps"); }),
            "Profile data base directory must be absolute.");
  EXPECT_EQ(refusal([&] { launcher::profile_data_directory(base, "Telk_reps"); }), kUnsafe);
  EXPECT_EQ(refusal([&] { launcher::profile_data_directory(base, "a"); }), "Unknown sport profile: a");

  // A linked slug folder is refused, also when the link leads nowhere yet.
  fs::create_directories(base);
  // The two links differ on purpose: telk_reps leads to a real folder, telk_max to nothing.
  // exists() follows links and reports false for the second, so that test alone would miss it.
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", base / "telk_reps");
  fs::create_directory_symlink(temp.path() / "missing", base / "telk_max");
  for (const char* slug : {"telk_reps", "telk_max"}) {
    EXPECT_EQ(refusal([&] { launcher::profile_data_directory(base, slug); }),
              "Profile data directory must not be a redirected path.")
        << slug;
  }
  // A linked base is followed: the folder lies below where it leads.
  fs::create_directory_symlink(base, temp.path() / "linked");
  // The result is base/bench_only, not linked/bench_only. This slug is used because the other two
  // are links by now and would be refused.
  EXPECT_EQ(launcher::profile_data_directory(temp.path() / "linked", "bench_only"), base / "bench_only");
}

}  // namespace launcher_sport_profiles_test
