// Delimited text: records with standard CSV quoting (double quotes, a doubled
// quote inside a quoted field, line breaks inside quotes) and a sniffer that
// guesses the delimiter of a sample.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Calls `on_record` for every record of the text in order with its fields;
// a blank line gives a record without fields. "\r\n", "\n" and "\r" end a
// record outside quotes. A quote that opens no field is an ordinary
// character; a quoted field left open at the end of the text ends there.
// Stops early when `on_record` answers false. Fields after the first
// `max_fields` of a record are dropped, which bounds the memory of a hostile
// record.
void for_each_csv_record(std::string_view text, char delimiter,
                         const std::function<bool(std::vector<std::string>& fields)>& on_record,
                         std::size_t max_fields = static_cast<std::size_t>(-1));

// The delimiter of a sample among `candidates` (in order of preference):
// first one that stands next to quoted fields most often; else one that
// occurs the same number of times (outside quotes) on at least 90 % of the
// sample's lines that hold any candidate, the most consistent winning;
// nullopt when neither finds one. A sample cut in the middle of a line
// should end with `truncated` so that its last line is not counted.
std::optional<char> sniff_csv_delimiter(std::string_view sample, std::string_view candidates,
                                        bool truncated = false);

}  // namespace util
