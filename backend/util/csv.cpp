/*
 * Splits delimited text into records and guesses which delimiter a sample uses. The record reader
 * is a one-pass state machine: characters gather in a current field, fields in a current record,
 * and a line end outside quotes hands the record to the callback, whose answer decides whether
 * reading goes on. The sniffer works apart from it on a list of sample lines: it first counts
 * candidates touching quoted fields, and only when that finds nothing compares how evenly the
 * candidates are spread over the lines.
 */
#include "util/csv.hpp"

#include <algorithm>
#include <map>

namespace util {

void for_each_csv_record(std::string_view text, char delimiter,
                         const std::function<bool(std::vector<std::string>& fields)>& on_record,
                         std::size_t max_fields) {
  std::vector<std::string> fields;
  std::string field;
  bool in_record = false;  // something of this record was read (a blank line has nothing)
  bool quoted = false;     // inside a quoted part of the current field
  // Stays true after a closing quote, so a later quote in the same field is plain text: "a"b"c
  // gives ab"c.
  bool field_started = false;
  std::size_t i = 0;
  auto end_field = [&] {
    // A field past the bound is still read to its end and then discarded, so quoting and record
    // ends are found as usual.
    if (fields.size() < max_fields) fields.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  auto end_record = [&]() -> bool {
    // The last field has no delimiter after it and is closed here: a line holding just a, gives
    // two fields, the second empty.
    if (in_record) end_field();
    const bool go_on = on_record(fields);
    fields.clear();
    in_record = false;
    return go_on;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      if (!end_record()) return;
      continue;
    }
    in_record = true;
    if (c == delimiter) {
      end_field();
    } else if (c == '"' && !field_started) {
      quoted = true;
      field_started = true;
    } else {
      field.push_back(c);
      field_started = true;
    }
    ++i;
  }
  if (in_record) end_record();
}

namespace {

std::vector<std::string_view> sample_lines(std::string_view sample, bool truncated) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= sample.size()) {
    std::size_t end = sample.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      if (start < sample.size()) lines.push_back(sample.substr(start));
      break;
    }
    lines.push_back(sample.substr(start, end - start));
    start = end + 1;
    if (sample[end] == '\r' && start < sample.size() && sample[start] == '\n') ++start;
  }
  // The cut line could show too few delimiters. A sample of one line is kept, as nothing would be
  // left to judge.
  if (truncated && lines.size() > 1) lines.pop_back();
  return lines;
}

int rank_of(std::string_view candidates, char c) { return static_cast<int>(candidates.find(c)); }

// The candidate with the highest count; ties to the earlier candidate.
std::optional<char> best_by_count(const std::map<char, int>& counts, std::string_view candidates) {
  std::optional<char> best;
  int best_count = 0;
  for (char c : candidates) {
    auto it = counts.find(c);
    if (it != counts.end() && it->second > best_count) {
      best = c;
      best_count = it->second;
    }
  }
  return best;
}

}  // namespace

std::optional<char> sniff_csv_delimiter(std::string_view sample, std::string_view candidates, bool truncated) {
  const std::vector<std::string_view> lines = sample_lines(sample, truncated);

  // Delimiters standing right before or after a quoted field.
  std::map<char, int> beside_quotes;
  for (std::string_view line : lines) {
    std::size_t i = 0;
    while (i < line.size()) {
      if (line[i] != '"') {
        ++i;
        continue;
      }
      const std::size_t open = i;
      std::size_t close = std::string_view::npos;
      for (std::size_t j = open + 1; j < line.size(); ++j) {
        if (line[j] != '"') continue;
        if (j + 1 < line.size() && line[j + 1] == '"') {
          ++j;
          continue;
        }
        close = j;
        break;
      }
      // Lines are looked at one by one, so a quoted field running on to the next line ends the
      // search in this one.
      if (close == std::string_view::npos) break;
      // One space between delimiter and quote is allowed, so in a, "b" the comma still counts.
      std::size_t before = open;
      if (before > 0 && line[before - 1] == ' ') --before;
      if (before > 0 && rank_of(candidates, line[before - 1]) >= 0) ++beside_quotes[line[before - 1]];
      if (close + 1 < line.size() && rank_of(candidates, line[close + 1]) >= 0) ++beside_quotes[line[close + 1]];
      i = close + 1;
    }
  }
  if (auto found = best_by_count(beside_quotes, candidates)) return found;

  // Delimiters that occur equally often on the lines, outside quotes.
  std::vector<std::map<char, int>> per_line;
  for (std::string_view line : lines) {
    std::map<char, int> counts;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (!quoted && rank_of(candidates, c) >= 0) ++counts[c];
    }
    if (!counts.empty()) per_line.push_back(std::move(counts));
  }
  if (per_line.empty()) return std::nullopt;
  std::optional<char> best;
  double best_ratio = 0.0;
  for (char c : candidates) {
    std::map<int, int> frequency;  // count on a line -> lines
    for (const auto& counts : per_line) {
      auto it = counts.find(c);
      // Lines without c fall under count 0, which the search below passes over, though they stay
      // in the divisor.
      ++frequency[it == counts.end() ? 0 : it->second];
    }
    int mode_lines = 0;
    for (const auto& [count, n] : frequency) {
      if (count > 0 && n > mode_lines) mode_lines = n;
    }
    const double ratio = static_cast<double>(mode_lines) / static_cast<double>(per_line.size());
    // With ten lines, nine holding 3 commas and one holding 2 give 0.9 and pass; eight of ten
    // fail. Equal ratios keep the earlier candidate.
    if (ratio >= 0.9 && ratio > best_ratio) {
      best = c;
      best_ratio = ratio;
    }
  }
  return best;
}

}  // namespace util
