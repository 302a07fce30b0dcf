/*
 * Sets one environment variable to many values and checks what each typed reader makes of it:
 * flags, lists, bounded integers, text and paths. ScopedEnv holds a value, or nullopt for an unset
 * variable, while its block runs, and the reader is called inside that block. The tables matter
 * most where unset, empty and unreadable values part ways, as the readers treat these differently.
 * Environment and working directory belong to the whole process, so these tests must not run at
 * the same time on several threads.
 */
#include "util/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace util_settings_test {

using util::ScopedEnv;
const char* kVar = "RAKTO_SETTINGS_TEST_VALUE";

// Case and surrounding white space, a line end included, are ignored. The default counts only when
// the variable is unset: an empty value or "maybe" gives false even where the default is true.
TEST(EnvFlag, ReadsTruthWordsOnly) {
  struct Case {
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  } cases[] = {
      {std::nullopt, false, false}, {std::nullopt, true, true},   {"1", false, true},
      {" ON ", false, true},        {"Yes", false, true},         {"TRUE", false, true},
      {"", true, false},            {"maybe", true, false},       {"0", true, false},
      {"y", false, false},          {"true\n", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(util::env_flag(kVar, c.default_value), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(EnvList, AnyOriginListOrNone) {
  {
    // Entries that are blank after trimming are dropped, so a value of commas and blanks is the
    // same as no list.
    ScopedEnv env(kVar, " , ,  ");
    EXPECT_TRUE(util::env_list(kVar).none());
  }
  {
    ScopedEnv env(kVar, "  *  ");
    auto list = util::env_list(kVar);
    EXPECT_TRUE(list.is_any());
    EXPECT_FALSE(list.has_list());
  }
  {
    ScopedEnv env(kVar, " https://a.example , ,http://b.example:8080,");
    auto list = util::env_list(kVar);
    ASSERT_TRUE(list.has_list());
    EXPECT_EQ(list.items, (std::vector<std::string>{"https://a.example", "http://b.example:8080"}));
  }
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_TRUE(util::env_list(kVar).none());
    // The default is text in the same form and is split and trimmed like a value.
    EXPECT_EQ(util::env_list(kVar, "x, y").items, (std::vector<std::string>{"x", "y"}));
  }
}

// Numbers outside 100 to 5000 move to the nearer bound, so 50 gives 100. Digits too many for 64
// bits still count as a large number and give 5000, while text that is no whole number gives the
// default 500.
TEST(EnvBoundedInt, FallsBackAndClamps) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 500}, {"50", 100},  {"5001", 5000}, {"word", 500}, {"", 500},
      {" 250 ", 250},      {"2.5", 500}, {"-3", 100},    {"+300", 300}, {"99999999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(util::env_bounded_int(kVar, 500, 100, 5000), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(EnvIntWithFloor, RaisesToFloorAndStopsOnNonNumbers) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, 2097152}, {"1000", 262144}, {"3000000", 3000000}, {" 262144 ", 262144},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(util::env_int_with_floor(kVar, 2097152, 262144), c.expected);
  }
  {
    ScopedEnv env(kVar, "0");
    EXPECT_EQ(util::env_int_with_floor(kVar, 3, 1), 1);
  }
  // Unlike env_bounded_int, this reader does not fall back on unreadable text: even an empty value
  // throws, and only an unset variable takes the default.
  for (const char* bad : {"", "  ", "abc", "1.5", "1e3", "--1"}) {
    ScopedEnv env(kVar, bad);
    EXPECT_THROW(util::env_int_with_floor(kVar, 8, 1), util::StartupError) << "'" << bad << "'";
  }
}

// The reverse of env_flag: empty or unknown words leave it on.
TEST(EnvUseSsl, OffOnlyForOffWords) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {std::nullopt, true}, {"", true},      {"maybe", true}, {" Off ", false},
      {"0", false},         {"NO", false},   {"false", false}, {"on", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(util::env_use_ssl(kVar), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(EnvText, TextTrimmedAndPath) {
  {
    ScopedEnv env(kVar, "  Lax ");
    EXPECT_EQ(util::env_text(kVar, "x"), "  Lax ");
    EXPECT_EQ(util::env_trimmed(kVar, "x"), "Lax");
  }
  {
    ScopedEnv env(kVar, std::nullopt);
    EXPECT_EQ(util::env_text(kVar, "session"), "session");
    EXPECT_EQ(util::env_trimmed(kVar, ""), "");
  }
  namespace fs = std::filesystem;
  // The process id keeps test processes that run side by side out of each other's directory.
  auto dir = fs::temp_directory_path() / ("rakto_settings_" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto saved_cwd = fs::current_path();
  fs::current_path(dir);
  {
    ScopedEnv env(kVar, "link/sub");
    // The relative value is taken from the working directory and the link is resolved, though
    // "sub" does not exist. That is why canonical is applied to "real" alone; it throws for a
    // missing path.
    EXPECT_EQ(util::env_path(kVar, "unused"), fs::canonical(dir / "real") / "sub");
  }
  {
    ScopedEnv env(kVar, "");  // empty counts as unset
    EXPECT_EQ(util::env_path(kVar, dir / "link"), fs::canonical(dir / "real"));
  }
  // Leave the directory before deleting it, or later tests would start in one that no longer
  // exists.
  fs::current_path(saved_cwd);
  fs::remove_all(dir);
}

}  // namespace util_settings_test
