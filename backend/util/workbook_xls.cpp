// The XLS reader over FreeXL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <freexl.h>

#include "util/text_encoding.hpp"
#include "util/workbook.hpp"

namespace util {

namespace {

[[noreturn]] void unreadable(int code) {
  throw WorkbookError("Tiedosto ei ole luettava XLS-työkirja (virhekoodi " + std::to_string(code) + ").");
}

// The bytes in a new file of the temporary folder that only the owner may
// read; the file is removed when this goes out of scope, whatever happened.
class PrivateTempFile {
 public:
  // Every failure here throws std::system_error and not WorkbookError, because it is the disk or
  // the folder that failed and not the workbook. mkstemp writes the name it chose into the buffer
  // of `name`, so `path_` has to be taken after the call.
  explicit PrivateTempFile(std::string_view bytes) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / "rakto-xls-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary workbook file");
    path_ = name;
    // The first error is kept instead of thrown at once, so that the descriptor is still closed
    // below.
    int error = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (error == 0 && written < bytes.size()) {
      // A write may take fewer bytes than asked, so the next one goes on from `written`. An
      // interrupted call is repeated; a call that takes nothing counts as EIO, or the loop would
      // never end.
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      else written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    // A constructor that throws gets no destructor call, so the file is removed here.
    if (error != 0) {
      ::unlink(path_.c_str());
      throw std::system_error(error, std::generic_category(), "temporary workbook file");
    }
  }
  ~PrivateTempFile() { ::unlink(path_.c_str()); }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FreeXlHandle {
 public:
  // The destructor does not run when this throws, so a handle that a failed open left behind is
  // closed here first.
  explicit FreeXlHandle(const std::string& path) {
    const int rc = freexl_open(path.c_str(), &handle_);
    if (rc != FREEXL_OK) {
      if (handle_ != nullptr) freexl_close(handle_);
      handle_ = nullptr;
      unreadable(rc);
    }
  }
  ~FreeXlHandle() {
    if (handle_ != nullptr) freexl_close(handle_);
  }
  // A copy would close the same handle twice.
  FreeXlHandle(const FreeXlHandle&) = delete;
  FreeXlHandle& operator=(const FreeXlHandle&) = delete;
  const void* get() const { return handle_; }

 private:
  const void* handle_ = nullptr;
};

void check(int rc) {
  if (rc != FREEXL_OK) unreadable(rc);
}

// FreeXL gives dates and times as text; the format hands them on as Excel's
// serial numbers, as the workbook stores them.
std::optional<double> serial_from_text(std::string_view text, unsigned char type, bool date1904) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double serial = 0.0;
  const std::string value(text);
  // A time alone is only a fraction of a day: "12:30:00" is 45000 s / 86400 = 0.5208.
  if (type == FREEXL_CELL_TIME) {
    if (std::sscanf(value.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) return std::nullopt;
  } else {
    // Three fields are a date, six a date and time. Any other count gives nullopt, and read_xls
    // then keeps the cell as text.
    const int n = std::sscanf(value.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n != 3 && n != 6) return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    // Day 0 is 1904-01-01 in the 1904 system. The 1900 system counts from 1899-12-30, which fits
    // from 1900-03-01 (61) on, because Excel gives number 60 to a 29 February 1900 that never was.
    const sys_days base = date1904 ? sys_days(year{1904} / January / 1) : sys_days(year{1899} / December / 30);
    long long days = (sys_days(ymd) - base).count();
    // Dates before that missing day are one too high: 1900-01-01 lies 2 days after the base but is
    // serial 1, and 1900-02-28 goes from 60 to 59.
    if (!date1904 && days > 0 && days <= 60) days -= 1;
    serial = static_cast<double>(days);
  }
  // "2024-05-01 12:30:00" gives 45413 + 0.5208.
  return serial + (h * 3600 + mi * 60 + s) / 86400.0;
}

}  // namespace

// The order of these two objects matters: they are destroyed in reverse, so the handle is closed
// before its file is removed, also when something below throws.
Workbook read_xls(std::string_view bytes, const WorkbookLimits& limits) {
  PrivateTempFile file(bytes);
  FreeXlHandle xls(file.path());

  unsigned int info = 0;
  check(freexl_get_info(xls.get(), FREEXL_BIFF_PASSWORD, &info));
  if (info == FREEXL_BIFF_OBFUSCATED) throw WorkbookError("XLS-työkirja on suojattu salasanalla.");
  check(freexl_get_info(xls.get(), FREEXL_BIFF_DATEMODE, &info));
  const bool date1904 = info == FREEXL_BIFF_DATEMODE_1904;
  unsigned int sheet_count = 0;
  check(freexl_get_info(xls.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count));

  Workbook workbook;
  std::size_t cells_used = 0;
  // FreeXL takes the sheet index as an unsigned short; past 0xFFFF the cast would wrap round to
  // the first sheets.
  for (unsigned int index = 0; index < sheet_count && index <= 0xFFFF; ++index) {
    const auto sheet_index = static_cast<unsigned short>(index);
    Sheet sheet;
    const char* name = nullptr;
    check(freexl_get_worksheet_name(xls.get(), sheet_index, &name));
    sheet.name = utf8_lossy(name == nullptr ? "" : name);
    // The calls for dimensions and cell values name no sheet and work on the active one, so this
    // comes before them.
    check(freexl_select_active_worksheet(xls.get(), sheet_index));
    unsigned int rows = 0;
    unsigned short columns = 0;
    check(freexl_worksheet_dimensions(xls.get(), &rows, &columns));
    const std::size_t kept_columns = std::min<std::size_t>(columns, limits.max_columns);
    sheet.column_count = kept_columns;
    for (unsigned int r = 0; r < rows; ++r) {
      Row row;
      row.number = r + 1;
      for (std::size_t c = 0; c < kept_columns; ++c) {
        FreeXL_CellValue value;
        // A cell that FreeXL cannot give is left empty and does not fail the whole workbook.
        if (freexl_get_cell_value(xls.get(), r, static_cast<unsigned short>(c), &value) != FREEXL_OK) continue;
        Cell cell;
        switch (value.type) {
          case FREEXL_CELL_INT:
            cell = Cell::of_number(value.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            cell = Cell::of_number(value.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
            if (value.value.text_value != nullptr) cell = Cell::of_text(utf8_lossy(value.value.text_value));
            break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value != nullptr) {
              if (auto serial = serial_from_text(value.value.text_value, value.type, date1904)) {
                cell = Cell::of_number(*serial);
              } else {
                cell = Cell::of_text(utf8_lossy(value.value.text_value));
              }
            }
            break;
          default:
            break;
        }
        if (cell.empty()) continue;
        // The limit counts slots, including the empty ones that fill gaps: a row with values in C
        // and E only is charged 3, then 2. It is checked before the resize, so the memory is not
        // taken first.
        if (row.cells.size() <= c) {
          cells_used += c + 1 - row.cells.size();
          if (cells_used > limits.max_cells) throw WorkbookError("Työkirjassa on liikaa soluja.");
          row.cells.resize(c + 1);
        }
        row.cells[c] = std::move(cell);
      }
      // Leaving out an empty row does not shift the others, as each carries its own number.
      if (!row.cells.empty()) sheet.rows.push_back(std::move(row));
    }
    workbook.sheets.push_back(std::move(sheet));
  }
  return workbook;
}

}  // namespace util
