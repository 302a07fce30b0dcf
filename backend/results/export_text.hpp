// Text of the files staff open in a spreadsheet program: delimited lines
// with standard quoting, and the guard that keeps a text cell from being
// read as a formula.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace results {

// The formula guard of a text cell: a text that, after any leading white
// space and byte-order marks, begins with "=", "+", "-" or "@" would be
// evaluated as a formula when the file is opened in a spreadsheet program,
// so it gets an apostrophe in front of the whole text (its leading white
// space included) and stays text. Other texts are unchanged. Numbers are
// written without it (a negative number stays a number).
std::string spreadsheet_safe(std::string_view text);

// Appends one record and its line feed: fields joined by the delimiter; a
// field holding the delimiter, a double quote or a line break is quoted,
// with inner double quotes doubled. The fields are written as given.
void append_delimited_line(std::string& out, const std::vector<std::string>& fields, char delimiter);

// A number in its plain decimal form with a decimal point: the shortest text
// that reads back as the same value, never in exponent form, "83.0" for a
// whole value; "" for a value that is not finite.
std::string plain_decimal(double value);

// The byte-order mark that opens a UTF-8 file for spreadsheet programs.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace results
