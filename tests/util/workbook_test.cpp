// The workbook readers over real files: XLSX written by libxlsxwriter, XLS
// written by xlwt (committed fixtures), and damaged or oversized input.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <string>

#include "util/settings.hpp"
#include "util/workbook.hpp"
#include "util/workbook_fixtures.hpp"

namespace util_workbook_test {

using util::Cell;
using workbook_fixtures::write_xlsx;

// Feeds workbook bytes to the XLSX and XLS readers and checks the sheets and typed cells that come
// back, or the WorkbookError for input they refuse. This function supplies the good XLSX that
// several tests share, so a cell added or moved here also shifts their row counts, column counts
// and limits. The writer counts rows and columns from 0 while Sheet::cell counts from 1: what is
// written at (5, 27) is read as cell(6, 28). zip_of builds the archives that the writer would not
// produce, such as a part that inflates hugely.
std::string typed_workbook(bool constant_memory) {
  return write_xlsx(
      [](lxw_workbook* wb) {
        // An empty sheet in front shows that the reader neither skips it nor changes the order:
        // Lifters must land at index 1.
        workbook_add_worksheet(wb, "Tyhjä");
        lxw_worksheet* ws = workbook_add_worksheet(wb, "Lifters");
        lxw_format* builtin_date = workbook_add_format(wb);
        // Index 14 is a date format built into Excel, so the file holds no format string for it
        // and the reader has to know the number. The custom formats below have to be recognised
        // from their strings.
        format_set_num_format_index(builtin_date, 14);
        lxw_format* custom_date = workbook_add_format(wb);
        format_set_num_format(custom_date, "d.m.yyyy");
        lxw_format* date_time = workbook_add_format(wb);
        format_set_num_format(date_time, "yyyy-mm-dd hh:mm");
        lxw_format* time_only = workbook_add_format(wb);
        format_set_num_format(time_only, "hh:mm:ss");
        lxw_format* decimal = workbook_add_format(wb);
        // Quoted text in a number format must not make the cell look like a date: 82.5 has to come
        // back as a number.
        format_set_num_format(decimal, "0.00 \"kg\"");
        // Excel escapes control characters as _xHHHH_.
        worksheet_write_string(ws, 0, 0, "Nimi_x0009_ & <b>", nullptr);
        worksheet_write_number(ws, 0, 1, 82.5, decimal);
        worksheet_write_boolean(ws, 0, 2, 1, nullptr);
        worksheet_write_boolean(ws, 0, 3, 0, nullptr);
        lxw_datetime day{2025, 5, 3, 0, 0, 0};
        // Rows are written in ascending order because constant memory mode flushes a row once a
        // later one is begun. Row indexes 1 and 4 are left out on purpose to give the sheet gaps.
        worksheet_write_datetime(ws, 2, 0, &day, builtin_date);
        worksheet_write_datetime(ws, 2, 1, &day, custom_date);
        lxw_datetime moment{2025, 5, 3, 12, 30, 0};
        worksheet_write_datetime(ws, 2, 2, &moment, date_time);
        // With a zero date only the fraction of a day is stored: 9:45:30 is 35130 of 86400
        // seconds, about 0.4066.
        lxw_datetime clock{0, 0, 0, 9, 45, 30};
        worksheet_write_datetime(ws, 2, 3, &clock, time_only);
        worksheet_write_formula_num(ws, 3, 0, "=B1*2", nullptr, 165);
        // The cached text differs from what the formula would give, so reading "laskettu" proves
        // that the stored result is taken and nothing is calculated.
        worksheet_write_formula_str(ws, 3, 1, "=A1&\"x\"", nullptr, "laskettu");
        worksheet_write_formula(ws, 3, 2, "=1+1", nullptr);  // no cached value
        // Index 27 is column AB (Z is 25, AA is 26), which tests cell references with two letters.
        worksheet_write_string(ws, 5, 27, "AB6", nullptr);
      },
      constant_memory);
}

TEST(XlsxReader, ReadsSheetsInOrderWithTypedCellsDatesAndCachedFormulas) {
  for (bool constant_memory : {false, true}) {
    SCOPED_TRACE(constant_memory ? "inline strings" : "shared strings");
    const util::Workbook wb = util::read_xlsx(typed_workbook(constant_memory));
    ASSERT_EQ(wb.sheets.size(), 2u);
    EXPECT_EQ(wb.sheets[0].name, "Tyhjä");
    EXPECT_TRUE(wb.sheets[0].rows.empty());
    const util::Sheet& s = wb.sheets[1];
    EXPECT_EQ(s.name, "Lifters");

    EXPECT_EQ(s.cell(1, 1).kind, Cell::Kind::text);
    EXPECT_EQ(s.cell(1, 1).text, "Nimi\t & <b>");
    EXPECT_EQ(s.cell(1, 2).kind, Cell::Kind::number);
    EXPECT_DOUBLE_EQ(s.cell(1, 2).number, 82.5);
    EXPECT_TRUE(s.cell(1, 3).boolean());
    EXPECT_EQ(s.cell(1, 4).kind, Cell::Kind::boolean);
    EXPECT_FALSE(s.cell(1, 4).boolean());

    // Dates come as ISO text whatever layout the cell's format asks for; a whole day has no time
    // part and a bare time has no date.
    EXPECT_EQ(s.cell(3, 1).text, "2025-05-03");
    EXPECT_EQ(s.cell(3, 2).text, "2025-05-03");
    EXPECT_EQ(s.cell(3, 3).text, "2025-05-03T12:30:00");
    EXPECT_EQ(s.cell(3, 4).text, "09:45:30");

    EXPECT_DOUBLE_EQ(s.cell(4, 1).number, 165.0);
    EXPECT_EQ(s.cell(4, 2).text, "laskettu");
    EXPECT_EQ(s.cell(4, 3).kind, Cell::Kind::number);  // xlsxwriter caches 0 for an uncomputed formula

    EXPECT_EQ(s.cell(6, 28).text, "AB6");
    EXPECT_TRUE(s.cell(2, 1).empty());    // a row the file does not have
    EXPECT_TRUE(s.cell(6, 100).empty());  // beyond the row's cells
    // Rows are kept sparsely: the file has rows 1, 3, 4 and 6, so the last is at index 3 but
    // carries number 6. The column count is that of the widest row.
    ASSERT_EQ(s.rows.size(), 4u);
    EXPECT_EQ(s.rows[3].number, 6u);
    EXPECT_EQ(s.column_count, 28u);
  }
}

TEST(XlsxReader, KeepsOnlyTheColumnsAskedFor) {
  util::WorkbookLimits limits;
  // Columns beyond this limit are dropped without an error, unlike cells beyond max_cells, which
  // make the reader throw.
  limits.max_columns = 2;
  const util::Workbook wb = util::read_xlsx(typed_workbook(false), limits);
  const util::Sheet& s = wb.sheets[1];
  EXPECT_EQ(s.column_count, 2u);
  EXPECT_TRUE(s.cell(1, 3).empty());
  EXPECT_EQ(s.rows.size(), 3u);  // the row with only column AB is left out
}

TEST(XlsxReader, SerialNumbersBecomeIsoText) {
  EXPECT_EQ(util::excel_serial_to_iso(45780.0), "2025-05-03");
  EXPECT_EQ(util::excel_serial_to_iso(45780.5), "2025-05-03T12:00:00");
  EXPECT_EQ(util::excel_serial_to_iso(0.25, true), "06:00:00");
  // Excel's 1900 calendar counts a 29 February 1900 that did not exist as serial 60. So 59 is 28
  // February and 61 is 1 March, and one fixed offset cannot serve both sides of the gap.
  EXPECT_EQ(util::excel_serial_to_iso(1.0), "1900-01-01");
  EXPECT_EQ(util::excel_serial_to_iso(59.0), "1900-02-28");
  EXPECT_EQ(util::excel_serial_to_iso(61.0), "1900-03-01");
  EXPECT_EQ(util::excel_serial_to_iso(0.0, false, true), "1904-01-01");
}

// A ZIP with the given entries, built with libzip.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The name holds the process id and no counter, so calls within one process must follow one
  // another; each removes its file before it returns.
  const auto file = std::filesystem::temp_directory_path() / ("rakto_zip_" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, data] : entries) {
    // libzip does not copy this buffer, and the last argument 0 leaves it with the caller. The
    // data is read in zip_close, so the entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = workbook_fixtures::read_bytes(file);
  std::filesystem::remove(file);
  return bytes;
}

TEST(XlsxReader, RefusesDamagedForeignAndOversizedWorkbooks) {
  const std::string good = typed_workbook(false);
  EXPECT_THROW(util::read_xlsx(""), util::WorkbookError);
  EXPECT_THROW(util::read_xlsx("not a zip at all"), util::WorkbookError);
  // A ZIP keeps its directory at the end, so half a file has lost it.
  EXPECT_THROW(util::read_xlsx(good.substr(0, good.size() / 2)), util::WorkbookError);
  EXPECT_THROW(util::read_xlsx(workbook_fixtures::xls_fixture("table.xls")), util::WorkbookError);
  EXPECT_THROW(util::read_xlsx(zip_of({{"hello.txt", "hi"}})), util::WorkbookError);

  // A part that inflates beyond the limit stops the reading, declared or not.
  const std::string sheet_head =
      R"(<?xml version="1.0"?><worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)";
  const std::string bomb_sheet = sheet_head + std::string(3 << 20, 'x') + "</t></is></c></row></sheetData></worksheet>";
  const std::vector<std::pair<std::string, std::string>> bomb = {
      {"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="http://x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", bomb_sheet}};
  const std::string bomb_zip = zip_of(bomb);
  // The archive itself is tiny, so the refusals below can only come from the size after inflating.
  EXPECT_LT(bomb_zip.size(), 64u * 1024);
  util::WorkbookLimits small;
  small.max_part_bytes = 1 << 20;
  EXPECT_THROW(util::read_xlsx(bomb_zip, small), util::WorkbookError);
  util::WorkbookLimits small_total;
  // The part is 3 MiB, above this total of 2 MiB, while the limit for a single part stays at its
  // default.
  small_total.max_total_bytes = 2 << 20;
  EXPECT_THROW(util::read_xlsx(bomb_zip, small_total), util::WorkbookError);
  const util::Workbook read = util::read_xlsx(bomb_zip);  // within the default limits
  EXPECT_EQ(read.sheets.at(0).cell(1, 1).text.size(), 3u << 20);

  util::WorkbookLimits few_cells;
  // The typed workbook has 12 written cells (4 + 4 + 3 + 1), well over 3.
  few_cells.max_cells = 3;
  EXPECT_THROW(util::read_xlsx(good, few_cells), util::WorkbookError);

  // A document type declaration is never read (entity expansion).
  std::vector<std::pair<std::string, std::string>> doctype = bomb;
  doctype[2].second = R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]><worksheet><sheetData>)"
                      R"(<row r="1"><c r="A1" t="inlineStr"><is><t>&a;</t></is></c></row></sheetData></worksheet>)";
  EXPECT_THROW(util::read_xlsx(zip_of(doctype)), util::WorkbookError);
}

TEST(XlsReader, ReadsTheLegacyFormatFromAPrivateTemporaryFile) {
  // A temporary folder of this test alone shows that no file stays behind.
  const auto temp = std::filesystem::temp_directory_path() / ("rakto_xls_tmp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(temp);
  // Set after the folder's path was worked out from the usual temporary directory, and before
  // read_xls, whose files should land in this folder.
  util::ScopedEnv tmpdir("TMPDIR", temp.string());
  auto leftovers = [&] { return std::distance(std::filesystem::directory_iterator(temp), {}); };
  const util::Workbook wb = util::read_xls(workbook_fixtures::xls_fixture("table.xls"));
  ASSERT_EQ(wb.sheets.size(), 2u);
  EXPECT_EQ(wb.sheets[0].name, "Tyhjä");
  EXPECT_TRUE(wb.sheets[0].rows.empty());
  const util::Sheet& s = wb.sheets[1];
  EXPECT_EQ(s.name, "Lifters");
  EXPECT_EQ(s.cell(1, 1).text, "Kilpailijalista");
  EXPECT_EQ(s.cell(3, 1).text, "Äijä");
  EXPECT_EQ(s.cell(3, 4).kind, Cell::Kind::number);
  EXPECT_DOUBLE_EQ(s.cell(3, 4).number, 1990.0);
  EXPECT_DOUBLE_EQ(s.cell(3, 6).number, 82.45);
  EXPECT_EQ(s.cell(3, 7).kind, Cell::Kind::number);  // a boolean comes as 0 or 1
  EXPECT_DOUBLE_EQ(s.cell(3, 7).number, 0.0);
  EXPECT_DOUBLE_EQ(s.cell(3, 8).number, 45780.0);  // a date comes as its serial number
  EXPECT_TRUE(s.cell(4, 1).empty());
  EXPECT_EQ(s.cell(5, 2).text, "Aalto");
  EXPECT_EQ(s.column_count, 8u);

  EXPECT_THROW(util::read_xls("not a workbook"), util::WorkbookError);
  EXPECT_THROW(util::read_xls(typed_workbook(false)), util::WorkbookError);
  // Counted after the two refused files as well, so the failing paths must also clean up. The XLSX
  // fixture passes through the same folder and is removed by its own writer.
  EXPECT_EQ(leftovers(), 0);
  std::filesystem::remove_all(temp);
}

}  // namespace util_workbook_test
