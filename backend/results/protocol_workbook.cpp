// The protocol workbook the server writes itself (no spreadsheet program).
#include <xlsxwriter.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "results/protocol_export.hpp"

namespace results {
namespace {

// The position in this list is the column: "place" goes to A, "name" to F, "total" to U and
// "gl_coeff" to Z. Moving a key moves its column.
constexpr const char* kLifterKeys[] = {
    "place",        "gender",       "lot_no",        "category",        "body_weight", "name",     "club",
    "squat_1",      "squat_2",      "squat_3",       "squat_result",    "bench_1",     "bench_2",  "bench_3",
    "bench_result", "mid_result",   "deadlift_1",    "deadlift_2",      "deadlift_3",  "deadlift_result",
    "total",        "gl_points",    "rack_squat",    "rack_bench",      "next_mark",   "gl_coeff"};
// Guards the literal 26 in the column loop of write_protocol_workbook.
static_assert(std::size(kLifterKeys) == 26);

// Only strings count: a missing key, a number or a null gives empty text, which ends up as an
// empty cell.
std::string text_member(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

class Workbook {
 public:
  explicit Workbook(const std::filesystem::path& path) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;  // rows go out in order; nothing is kept
    book_ = workbook_new_opt(path.c_str(), &options);
    if (book_ == nullptr) throw std::runtime_error("workbook could not be created: " + path.string());
  }
  ~Workbook() {
    // Reached with an open book only when writing threw. Unwinding closes the file before the
    // catch block removes it.
    if (book_ != nullptr) workbook_close(book_);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  lxw_workbook* get() { return book_; }
  void close() {
    const lxw_error error = workbook_close(book_);
    // Cleared before the error check, because workbook_close frees the book even when it fails and
    // the destructor must not close it again.
    book_ = nullptr;
    if (error != LXW_NO_ERROR) throw std::runtime_error(std::string("workbook not written: ") + lxw_strerror(error));
  }

 private:
  lxw_workbook* book_ = nullptr;
};

}  // namespace

void write_protocol_workbook(const std::filesystem::path& path, const nlohmann::ordered_json& payload) {
  // Written beside the target and renamed at the end, so a half-written workbook never stands
  // under the final name.
  const std::filesystem::path partial = path.string() + ".partial";
  try {
    Workbook book(partial);
    lxw_worksheet* sheet = workbook_add_worksheet(book.get(), "Pöytäkirja");
    if (sheet == nullptr) throw std::runtime_error("worksheet could not be added");
    lxw_row_t row = 0;
    // Uses the current row by reference. In constant memory mode a finished row cannot be
    // revisited, so row may only grow.
    auto write = [&](lxw_col_t column, const std::string& text) {
      if (text.empty()) return;
      worksheet_write_string(sheet, row, column, text.c_str(), nullptr);
    };
    for (const char* key : {"competition_name", "organizer", "date_place"}) {
      // The three headings take rows 1 to 3 even when their text is empty, so the items start at
      // row 4.
      write(0, text_member(payload, key));
      ++row;
    }
    const auto items = payload.is_object() ? payload.find("items") : payload.end();
    if (items != payload.end() && items->is_array()) {
      for (const auto& item : *items) {
        // A section puts its label in column A. Any other item is written as a lifter, and each
        // item takes one row.
        if (text_member(item, "kind") == "section") {
          write(0, text_member(item, "label"));
        } else {
          for (lxw_col_t column = 0; column < 26; ++column) write(column, text_member(item, kLifterKeys[column]));
        }
        ++row;
      }
    }
    // Closed explicitly because the destructor would drop a write error, and the rename needs a
    // finished file.
    book.close();
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::filesystem::remove(partial, error);
    throw std::runtime_error("workbook could not be put in place: " + path.string());
  }
}

}  // namespace results
