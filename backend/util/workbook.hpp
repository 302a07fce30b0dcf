// Readers of spreadsheet workbooks from memory: the current Excel format
// (XLSX/XLSM, a ZIP of XML parts) and the legacy binary format (XLS). Both
// give the same shape: sheets in workbook order, each with its non-empty rows,
// each row a dense list of typed cells from column A.
//
// The input is outside data: every size, count and index is bounded, and a
// file that cannot be read (damaged, of another format, over a limit) raises
// WorkbookError. Nothing is evaluated: a formula cell gives the value its
// workbook last computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class WorkbookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Cell {
  enum class Kind { empty, text, number, boolean };
  Kind kind = Kind::empty;
  std::string text;     // Kind::text
  double number = 0.0;  // Kind::number, and 1 or 0 for Kind::boolean

  static Cell of_text(std::string value);
  static Cell of_number(double value);
  static Cell of_boolean(bool value);
  bool empty() const { return kind == Kind::empty; }
  bool boolean() const { return kind == Kind::boolean && number != 0.0; }
};

struct Row {
  std::size_t number = 0;   // 1-based row number in the sheet
  std::vector<Cell> cells;  // cells[0] is column A; missing cells are empty
};

struct Sheet {
  std::string name;
  std::vector<Row> rows;       // ascending row numbers; rows without a cell are left out
  std::size_t column_count = 0;  // width of the widest row read

  // The cell at a 1-based row and column; an empty cell outside the rows read.
  const Cell& cell(std::size_t row, std::size_t column) const;
};

struct Workbook {
  std::vector<Sheet> sheets;  // workbook order
};

struct WorkbookLimits {
  std::size_t max_part_bytes = 64u << 20;    // one inflated ZIP entry, declared and actually read
  std::size_t max_total_bytes = 128u << 20;  // all entries read together
  std::size_t max_entries = 10000;           // entries of the ZIP directory
  std::size_t max_cells = 2000000;           // cell slots kept, over all sheets
  std::size_t max_shared_strings = 1000000;
  // Columns kept per row (from A); cells further right are ignored. Excel's
  // own limit is 16384.
  std::size_t max_columns = 16384;
};

// XLSX and XLSM. Shared and inline strings, booleans, numbers, error values
// (as their text) and cached formula results are read; a number whose cell
// style has a date or time format becomes ISO 8601 text ("2024-05-01",
// "2024-05-01T12:30:00", "12:30:00"). Parts are inflated and parsed one at a
// time; sheet rows and shared strings are parsed element by element.
Workbook read_xlsx(std::string_view bytes, const WorkbookLimits& limits = {});

// XLS (BIFF) through FreeXL, which reads only from a file: the bytes go to a
// temporary file readable by the owner only, removed again before returning.
// Numbers and dates come as numbers (dates as Excel serial day numbers),
// booleans as the numbers 1 and 0.
Workbook read_xls(std::string_view bytes, const WorkbookLimits& limits = {});

// Excel's serial day number (1900 date system) as ISO 8601 text: a date when
// the value is whole, else a date and time; `time_only` gives "HH:MM:SS".
std::string excel_serial_to_iso(double serial, bool time_only = false, bool date1904 = false);

}  // namespace util
