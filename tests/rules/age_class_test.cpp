// The IPF age class from a birth date, by the calendar year.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "rules/age_class.hpp"
#include "util/time.hpp"

namespace rules_age_class_test {

// Installs a manual clock set to 31 December 2026 and checks the pair infer_age_class returns: the
// class, if there is one, and the birth year read from the text. The function takes no clock
// argument, so the date reaches it through util::set_clock, and the table must run before the
// clock moves into 2027.
TEST(AgeClass, AgeClassFromTheBirthDate) {
  auto clock = std::make_shared<util::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 31});
  util::set_clock(clock);
  using Answer = std::pair<std::optional<std::string>, std::optional<int>>;
  struct Case {
    const char* gender;
    const char* birth;
    Answer expected;
  };
  // The age is 2026 minus the birth year, whatever the day: 2012 gives 14 and M18, 2013 gives 13
  // and no class. A year can come back without a class, as for 1905 (121).
  const Case cases[] = {
      {"male", "2008", {"M18", 2008}},           {"female", "31.12.2008", {"N18", 2008}},
      {"male", "2012-01-01", {"M18", 2012}},     {"male", "2013", {std::nullopt, 2013}},  // 13
      {"female", "2003", {"N23", 2003}},         {"female", "2002", {"Naiset", 2002}},
      {"Male", "1986", {"M40", 1986}},           {"male", "1987", {"Miehet", 1987}},
      {"female", "1976", {"N50", 1976}},         {"male", "1966", {"M60", 1966}},
      {"female", "1956", {"N70", 1956}},         {"male", "1906", {"M70", 1906}},
      {"male", "1905", {std::nullopt, 1905}},    {"male", "2030", {std::nullopt, 2030}},
      {"nainen", "1990", {std::nullopt, 1990}},  {"", "1990", {std::nullopt, 1990}},
      {"male", "s. 1.2.90", {std::nullopt, std::nullopt}},
      {"male", "x1234567", {std::nullopt, 1234}},  // the first four digits in a row
      {"female", "synt. 1990 (2000)", {"Naiset", 1990}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::infer_age_class(c.gender, c.birth), c.expected) << c.gender << " " << c.birth;
  }
  // The 18 class lasts the whole year; the 23 class starts on 1 January.
  clock->advance(std::chrono::hours(24));
  // 2027 - 2008 = 19, one too old for M18.
  EXPECT_EQ(rules::infer_age_class("male", "2008"), (Answer{"M23", 2008}));
  util::set_clock(nullptr);
}

}  // namespace rules_age_class_test
