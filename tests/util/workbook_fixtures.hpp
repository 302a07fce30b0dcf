// Real workbook files for the reader tests: XLSX written on the spot with
// libxlsxwriter, and the committed XLS files of tests/fixtures/workbooks
// (made by make_xls_fixtures.py there).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include <xlsxwriter.h>

namespace workbook_fixtures {

inline std::filesystem::path source_root() {
  if (const char* dir = std::getenv("RAKTO_TEST_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a committed XLS fixture ("table.xls", "okpa_powerlifting.xls", ...).
inline std::string xls_fixture(const std::string& name) {
  return read_bytes(source_root() / "tests" / "fixtures" / "workbooks" / name);
}

// Builds an XLSX with libxlsxwriter and returns its bytes. `constant_memory`
// makes the writer use inline strings instead of the shared-string table.
inline std::string write_xlsx(const std::function<void(lxw_workbook*)>& fill, bool constant_memory = false) {
  static std::atomic<int> counter{0};
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("rakto_xlsx_" + std::to_string(::getpid()) + "_" +
                                      std::to_string(counter++) + ".xlsx");
  lxw_workbook_options options{};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* workbook = workbook_new_opt(file.c_str(), &options);
  if (workbook == nullptr) throw std::runtime_error("xlsxwriter could not start");
  fill(workbook);
  if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("xlsxwriter could not write");
  std::string bytes = read_bytes(file);
  std::filesystem::remove(file);
  return bytes;
}

}  // namespace workbook_fixtures
