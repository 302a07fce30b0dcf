// Page-reading pieces shared by the Kirvanesto profile provider and the
// administrator's personal-best lookup (private to reference/).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/html/html.hpp"

namespace reference::kirvanesto_history {

// The element's text pieces joined by blanks, white space collapsed, read no
// further than any heading, label, number or meet name of a profile goes
// (kTextChars characters): a longer text is cut there and ends in "…", so it
// matches no label and reads as no number.
inline constexpr std::size_t kTextChars = 512;
std::string node_text(util::HtmlNode node);
// Digits with an optional "." (or ",") and digits, finite; nothing otherwise.
std::optional<double> plain_number(std::string text);
// A number above 0, or nothing when the cell is struck through (s, del) or
// carries the class no-lift, failed or badlift.
std::optional<double> positive(util::HtmlNode cell);

// The tables of a page in document order, each with the nearest preceding
// h2 or h3 heading: its text (node_text, case-folded) held once, however many
// tables follow it, and read only when a table does.
struct HeadedTables {
  struct Table {
    util::HtmlNode table;
    std::optional<std::size_t> heading;  // in `headings`
  };
  std::vector<Table> tables;
  std::vector<std::string> headings;

  const std::string* heading_of(const Table& table) const {
    return table.heading ? &headings[*table.heading] : nullptr;
  }
};
HeadedTables tables_with_headings(util::HtmlNode root);

// <base>/lifters/<first>/<last>/<year>/ with every segment percent-encoded.
std::string lifter_address(const std::string& base, std::string_view first, std::string_view last,
                           std::string_view year);

}  // namespace reference::kirvanesto_history
