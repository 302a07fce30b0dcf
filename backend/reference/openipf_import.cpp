// The OpenIPF import: the one CSV of a bulk ZIP read in pieces (never whole),
// filtered by region and stored in batches within one transaction.
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "reference/reference_data_support.hpp"
#include "util/csv_stream.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace reference {

namespace fs = std::filesystem;

namespace {

using Kind = OpenIpfImportError::Kind;

// One process-wide import at a time; taken without waiting.
std::mutex g_import_lock;

// The header must hold these names or the import fails. A column that is in kColumns but not here
// may be absent from the CSV; its stored value is then NULL in each row.
constexpr std::array<std::string_view, 8> kRequiredColumns{"Sex",     "Date",      "Name",       "Event",
                                                           "Country", "Equipment", "Federation", "Best3BenchKg"};

// Decides how insert_row binds a field: text goes in as it stands, while real and date are parsed
// first and stored as NULL when the parse gives nothing.
enum class ColumnType { text, real, date };
// One entry drives both the column list of insert_sql and the bind order of insert_row, so a
// column is added in one place and the two cannot fall out of step.
struct ColumnMap {
  std::string_view column;
  std::string_view csv;
  ColumnType type;
};
// The stored columns after import_run_id, source_version and imported_at, in
// table order, and the CSV column each comes from.
constexpr ColumnMap kColumns[] = {
    {"name", "Name", ColumnType::text},
    {"sex", "Sex", ColumnType::text},
    {"event", "Event", ColumnType::text},
    {"equipment", "Equipment", ColumnType::text},
    {"age", "Age", ColumnType::real},
    {"age_class", "AgeClass", ColumnType::text},
    {"birth_year_class", "BirthYearClass", ColumnType::text},
    {"division", "Division", ColumnType::text},
    {"bodyweight_kg", "BodyweightKg", ColumnType::real},
    {"weight_class_kg", "WeightClassKg", ColumnType::text},
    {"squat1_kg", "Squat1Kg", ColumnType::real},
    {"squat2_kg", "Squat2Kg", ColumnType::real},
    {"squat3_kg", "Squat3Kg", ColumnType::real},
    {"squat4_kg", "Squat4Kg", ColumnType::real},
    {"best3_squat_kg", "Best3SquatKg", ColumnType::real},
    {"bench1_kg", "Bench1Kg", ColumnType::real},
    {"bench2_kg", "Bench2Kg", ColumnType::real},
    {"bench3_kg", "Bench3Kg", ColumnType::real},
    {"bench4_kg", "Bench4Kg", ColumnType::real},
    {"best3_bench_kg", "Best3BenchKg", ColumnType::real},
    {"deadlift1_kg", "Deadlift1Kg", ColumnType::real},
    {"deadlift2_kg", "Deadlift2Kg", ColumnType::real},
    {"deadlift3_kg", "Deadlift3Kg", ColumnType::real},
    {"deadlift4_kg", "Deadlift4Kg", ColumnType::real},
    {"best3_deadlift_kg", "Best3DeadliftKg", ColumnType::real},
    {"total_kg", "TotalKg", ColumnType::real},
    {"place", "Place", ColumnType::text},
    {"dots", "Dots", ColumnType::real},
    {"wilks", "Wilks", ColumnType::real},
    {"glossbrenner", "Glossbrenner", ColumnType::real},
    {"goodlift", "Goodlift", ColumnType::real},
    {"tested", "Tested", ColumnType::text},
    {"country", "Country", ColumnType::text},
    {"state", "State", ColumnType::text},
    {"federation", "Federation", ColumnType::text},
    {"parent_federation", "ParentFederation", ColumnType::text},
    {"event_date", "Date", ColumnType::date},
    {"meet_country", "MeetCountry", ColumnType::text},
    {"meet_state", "MeetState", ColumnType::text},
    {"meet_town", "MeetTown", ColumnType::text},
    {"meet_name", "MeetName", ColumnType::text},
    {"sanctioned", "Sanctioned", ColumnType::text},
};
// With 42 entries the INSERT has 46 parameters: 1 to 3 for the run's values, 4 to 45 for these
// columns and 46 for raw_json.
constexpr std::size_t kColumnCount = std::size(kColumns);

// Two empty lists mean no restriction, not that nothing matches. The views point at string
// literals and constants, so they outlive any filter.
struct RegionFilter {
  std::vector<std::string_view> countries;
  std::vector<std::string_view> federations;
};

// Compares the region exactly, so callers pass the normalised form. The federation lists let in a
// meet of these federations even when the lifter's Country is another one or blank.
RegionFilter region_filter(std::string_view region) {
  if (region == "finland") return {{"Finland"}, {OPENIPF_NATIONAL_FEDERATION_CODE}};
  if (region == "nordic_baltic") {
    return {{"Latvia", "Norway", "Sweden", "Denmark", "Estonia", "Finland", "Iceland", "Lithuania"},
            {"EPF", "IPF", "LPF", "EKJL", OPENIPF_NATIONAL_FEDERATION_CODE}};
  }
  // Any other region gives the empty filter, which admitted takes as global.
  return {};
}

// The two tests are joined by "or", and the comparison is exact after trimming: for finland, "
// Finland " passes, "finland" does not, and a row with another country still passes if its
// federation is the national one.
bool admitted(const RegionFilter& filter, std::string_view country, std::string_view federation) {
  if (filter.countries.empty() && filter.federations.empty()) return true;
  const std::string c = util::trim_text(country);
  if (!c.empty() && std::find(filter.countries.begin(), filter.countries.end(), c) != filter.countries.end()) {
    return true;
  }
  const std::string f = util::trim_text(federation);
  return !f.empty() && std::find(filter.federations.begin(), filter.federations.end(), f) != filter.federations.end();
}

// Case is ignored, so "DATA.CSV" counts as a CSV too; the length test keeps substr from starting
// before the name.
bool ends_with_csv(const std::string& name) {
  if (name.size() < 4) return false;
  return util::ascii_lower(name.substr(name.size() - 4)) == ".csv";
}

// Decodes each sequence to its code point so that malformed forms can be refused, not just bad
// byte patterns. The bytes C3 A4 give 3 << 6 | 0x24 = 0xE4 and pass; C0 AF gives 0x2F, which fits
// in one byte, and fails.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    // The sequence must end inside the text: a lead byte that needs one more byte at the last
    // position gives i + 1 == n and is refused before text[i + k] is read.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (a code that a shorter sequence could hold), codes above the Unicode
    // range and the surrogate halves, none of which is valid UTF-8.
    if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// A JSON string of UTF-8 text, non-ASCII kept as it is.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // Through unsigned char, since a plain char may be signed: a byte of 0x80 or more would then
    // be negative and pass for a control character below.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Owns the archive handle, so every throw after zip_open still releases it. zip_discard closes
// without writing anything back. A copy would release the handle twice.
struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};
// Owns an open member. It has to be closed before its archive is discarded, which holds because
// load_member keeps it as a local while the caller owns the archive.
struct ZipMember {
  zip_file_t* file = nullptr;
  ~ZipMember() {
    if (file != nullptr) zip_fclose(file);
  }
};

// Takes the data row's number counted from 1 and adds one for the header, so the first data row is
// reported as row 2. Blank lines are not counted, so the number can be lower than the line in a
// text editor.
std::string content_error_text(std::size_t data_row) {
  return "Virheellinen OpenIPF-rivi " + std::to_string(data_row + 1) + ".";
}

// Reads the member's rows into the open transaction; the number stored.
class RowLoader {
 public:
  // The INSERT is prepared once here and reused for every row, so the database must outlive the
  // loader and the table must already exist.
  RowLoader(SQLite::Database& db, std::int64_t run_id, std::string source_version, std::string imported_at,
            std::string_view region)
      : insert_(db, insert_sql()),
        run_id_(run_id),
        source_version_(std::move(source_version)),
        imported_at_(std::move(imported_at)),
        filter_(region_filter(region)) {}

  // The fields of one record; false never (errors throw).
  bool on_record(std::vector<std::string>& fields) {
    if (fields.empty()) return true;  // a blank line is no row
    if (!have_header_) return take_header(fields);
    // Counted before the region test, so the row limit and the row numbers in messages refer to
    // the whole CSV and not to the region's share.
    ++data_rows_;
    if (data_rows_ > OPENIPF_MAX_DATA_ROWS) {
      throw OpenIpfImportError(Kind::content, "OpenIPF-aineistossa on liian monta riviä.");
    }
    // A row longer than the header has values without a column and fails the whole import. A
    // shorter row is accepted; its missing fields become NULL.
    if (fields.size() > header_.size()) throw OpenIpfImportError(Kind::content, content_error_text(data_rows_));
    const std::string* name = field(fields, name_index_);
    // The name is checked ahead of the region, so a nameless row fails the import even if the
    // region would have left it out.
    if (name == nullptr || util::trim_text(*name).empty()) {
      throw OpenIpfImportError(Kind::content, content_error_text(data_rows_));
    }
    // Every field is checked, also those without a stored column, because raw_json carries them
    // all and append_json_string copies bytes from 0x80 up unchanged.
    for (const auto& value : fields) {
      if (!valid_utf8(value)) {
        throw OpenIpfImportError(Kind::content, "OpenIPF CSV ei ole UTF-8-tekstiä (rivi " +
                                                    std::to_string(data_rows_ + 1) + ").");
      }
    }
    const std::string* country = field(fields, country_index_);
    const std::string* federation = field(fields, federation_index_);
    if (!admitted(filter_, country ? *country : std::string_view(), federation ? *federation : std::string_view())) {
      return true;
    }
    // The fields are copied, as the row is inserted later than this callback, in flush.
    batch_.emplace_back(fields.begin(), fields.end());
    if (batch_.size() >= OPENIPF_INSERT_BATCH_ROWS) flush();
    return true;
  }

  // Writes into the transaction the caller has open and commits nothing. The caller must call it
  // once more after the last record: with 2500 admitted rows, on_record flushes twice and the last
  // 500 wait for that call.
  void flush() {
    for (const auto& row : batch_) insert_row(row);
    stored_ += batch_.size();
    batch_.clear();
  }

  bool have_header() const { return have_header_; }
  std::size_t data_rows() const { return data_rows_; }
  std::size_t stored() const { return stored_; }

 private:
  // Static because the constructor calls it to build insert_, the first member, before the other
  // members exist. The values follow the order of kColumns, with raw_json last.
  static std::string insert_sql() {
    std::string sql = "INSERT INTO openipf_results (import_run_id, source_version, imported_at";
    std::string marks = "?, ?, ?";
    for (const auto& column : kColumns) {
      sql += ", ";
      sql += column.column;
      marks += ", ?";
    }
    return sql + ", raw_json) VALUES (" + marks + ", ?)";
  }

  // Null stands for two cases that are treated alike: the CSV has no such column (index -1), or
  // this row ends before it.
  static const std::string* field(const std::vector<std::string>& fields, std::ptrdiff_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return nullptr;
    return &fields[static_cast<std::size_t>(index)];
  }

  // Resolves column names to positions once, so that later rows are read by index alone. A missing
  // required column throws, which ends the import.
  bool take_header(std::vector<std::string>& fields) {
    header_ = fields;
    // A byte order mark left on the first name would make that column look missing in the lookups
    // below.
    if (!header_.empty() && header_[0].rfind("\xEF\xBB\xBF", 0) == 0) header_[0].erase(0, 3);
    std::unordered_map<std::string, std::size_t> last;  // a repeated name reads its last column
    for (std::size_t i = 0; i < header_.size(); ++i) last[header_[i]] = i;
    for (std::string_view required : kRequiredColumns) {
      if (!last.count(std::string(required))) {
        throw OpenIpfImportError(Kind::content, "CSV ei ole OpenIPF-tulosaineisto: pakollisia sarakkeita puuttuu.");
      }
    }
    auto index_of = [&](std::string_view name) -> std::ptrdiff_t {
      auto it = last.find(std::string(name));
      return it == last.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    };
    // An optional column that the CSV lacks gets -1, which field turns into null and insert_row
    // into NULL.
    for (std::size_t i = 0; i < kColumnCount; ++i) column_index_[i] = index_of(kColumns[i].csv);
    name_index_ = index_of("Name");
    country_index_ = index_of("Country");
    federation_index_ = index_of("Federation");
    // raw_json: every name once, where it first stands, with its last column's value.
    for (std::size_t i = 0; i < header_.size(); ++i) {
      // For a header of Name, Place, Name the keys are Name and Place and their indexes 2 and 1,
      // so the JSON object has no repeated key and agrees with the stored column.
      if (std::find(json_keys_.begin(), json_keys_.end(), header_[i]) == json_keys_.end()) {
        json_keys_.push_back(header_[i]);
        json_indexes_.push_back(last[header_[i]]);
      }
    }
    have_header_ = true;
    return true;
  }

  void insert_row(const std::vector<std::string>& row) {
    // SQLite refuses new bindings on a statement that has run and was not reset. The old bindings
    // survive a reset, so each parameter is bound again below, NULL included; otherwise a value of
    // the previous row would remain.
    insert_.reset();
    insert_.bind(1, run_id_);
    // Bound without a copy, so the text must stay in place until exec. These two are members; the
    // row's own texts stay in batch_ until flush clears it.
    insert_.bindNoCopy(2, source_version_);
    insert_.bindNoCopy(3, imported_at_);
    int at = 4;
    // Declared outside the loop because its text is bound without a copy and must still exist when
    // exec runs.
    std::string date;
    for (std::size_t i = 0; i < kColumnCount; ++i, ++at) {
      const std::string* value = field(row, column_index_[i]);
      if (value == nullptr) {
        insert_.bind(at);
        continue;
      }
      switch (kColumns[i].type) {
        case ColumnType::text:
          insert_.bindNoCopy(at, *value);
          break;
        case ColumnType::real: {
          // A value that does not parse is stored as NULL instead of failing the row; its original
          // text is still in raw_json.
          const auto number = parse_float(*value);
          if (number) {
            insert_.bind(at, *number);
          } else {
            insert_.bind(at);
          }
          break;
        }
        case ColumnType::date: {
          const auto iso = parse_date_iso(*value);
          if (iso) {
            date = *iso;
            insert_.bindNoCopy(at, date);
          } else {
            insert_.bind(at);
          }
          break;
        }
      }
    }
    // The buffer is reused from row to row. That is allowed because exec has finished with the
    // previous text before it is rebuilt here. All present values are written as JSON strings,
    // numbers too.
    json_.clear();
    json_.push_back('{');
    for (std::size_t k = 0; k < json_keys_.size(); ++k) {
      if (k > 0) json_.push_back(',');
      append_json_string(json_, json_keys_[k]);
      json_.push_back(':');
      const std::size_t index = json_indexes_[k];
      if (index < row.size()) {
        append_json_string(json_, row[index]);
      } else {
        json_ += "null";  // a short row: the missing fields
      }
    }
    json_.push_back('}');
    // The loop has moved the index on to the parameter after the last column, that of raw_json.
    insert_.bindNoCopy(at, json_);
    insert_.exec();
  }

  SQLite::Statement insert_;
  std::int64_t run_id_;
  std::string source_version_;
  std::string imported_at_;
  RegionFilter filter_;
  bool have_header_ = false;
  std::vector<std::string> header_;
  // Parallel to kColumns: the position in a CSV row of each stored column, or -1.
  std::array<std::ptrdiff_t, kColumnCount> column_index_{};
  std::ptrdiff_t name_index_ = -1, country_index_ = -1, federation_index_ = -1;
  // Parallel to json_indexes_: entry k of one is the key, entry k of the other the position of its
  // value.
  std::vector<std::string> json_keys_;
  std::vector<std::size_t> json_indexes_;
  std::string json_;
  // Admitted rows not yet inserted. on_record keeps it below OPENIPF_INSERT_BATCH_ROWS, which
  // bounds the memory however large the CSV is.
  std::vector<std::vector<std::string>> batch_;
  // Data rows seen, the region's or not; stored_ counts just the inserted ones.
  std::size_t data_rows_ = 0;
  std::size_t stored_ = 0;
};

// Streams the member through the loader, counting what it inflates: the
// directory's size is only the archive's word.
void load_member(zip_t* archive, zip_uint64_t index, std::uint64_t stated_size, RowLoader& loader) {
  ZipMember member;
  member.file = zip_fopen_index(archive, index, 0);
  if (member.file == nullptr) {
    throw OpenIpfImportError(Kind::other, std::string("OpenIPF ZIP -tiedostoa ei voitu lukea: ") +
                                              zip_strerror(archive));
  }
  util::CsvStreamReader reader(',', OPENIPF_MAX_RECORD_BYTES,
                               [&](std::vector<std::string>& fields) { return loader.on_record(fields); });
  std::vector<char> buffer(OPENIPF_READ_PIECE_BYTES);
  std::uint64_t total = 0;
  bool first = true;
  // The member may not inflate past the size the directory states, nor past the fixed limit,
  // whichever is smaller.
  const std::uint64_t bound = std::min<std::uint64_t>(stated_size, OPENIPF_MAX_CSV_BYTES);
  auto feed = [&](std::string_view piece) {
    try {
      // Records reach the loader from inside this call, so the loader's own errors pass through
      // here too; just the reader's size error is translated. The record at fault has not been
      // counted yet: after 5 data rows the sixth is meant, hence the added one, and the message
      // says row 7. In the header the message says row 1.
      reader.feed(piece);
    } catch (const util::CsvRecordTooLarge&) {
      throw OpenIpfImportError(Kind::content, content_error_text(loader.data_rows() + (loader.have_header() ? 1 : 0)));
    }
  };
  for (;;) {
    const zip_int64_t n = zip_fread(member.file, buffer.data(), buffer.size());
    if (n < 0) {
      throw OpenIpfImportError(Kind::other, std::string("OpenIPF ZIP -tiedostoa ei voitu lukea: ") +
                                                zip_file_strerror(member.file));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the piece is parsed, so nothing beyond the bound reaches the loader.
    if (total > bound) {
      throw OpenIpfImportError(Kind::content, "OpenIPF CSV -aineisto on liian suuri (enintään 1,5 Gt).");
    }
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    if (first) {
      first = false;
      // Removed ahead of the parser, since a quoted first column name would otherwise not begin
      // with its quote.
      if (piece.rfind("\xEF\xBB\xBF", 0) == 0) piece.remove_prefix(3);
    }
    feed(piece);
  }
  try {
    // The last record may lack a line break, so the reader has to be told that the input is over;
    // the size error can come up here as well.
    reader.finish();
  } catch (const util::CsvRecordTooLarge&) {
    throw OpenIpfImportError(Kind::content, content_error_text(loader.data_rows() + (loader.have_header() ? 1 : 0)));
  }
  // Reached with an empty CSV or one of blank lines, where take_header never ran and so could not
  // complain.
  if (!loader.have_header()) {
    throw OpenIpfImportError(Kind::content, "CSV ei ole OpenIPF-tulosaineisto: pakollisia sarakkeita puuttuu.");
  }
}

// Drops the folders and the last extension: "a/data.v2.csv" gives "data.v2". A name whose one dot
// comes first, such as ".csv", is kept whole instead of becoming empty.
std::string source_version_of(const std::string& member_name) {
  std::string last = member_name;
  if (const auto slash = last.find_last_of('/'); slash != std::string::npos) last = last.substr(slash + 1);
  if (const auto dot = last.find_last_of('.'); dot != std::string::npos && dot > 0) last = last.substr(0, dot);
  return last;
}

}  // namespace

// Applies the same rule as the import to a row given by column name. An absent column reads as
// empty, and empty text matches no list.
bool openipf_row_matches_region(const std::map<std::string, std::string>& row, std::string_view region) {
  auto get = [&](const char* name) -> std::string_view {
    auto it = row.find(name);
    return it == row.end() ? std::string_view() : std::string_view(it->second);
  };
  return admitted(region_filter(region), get("Country"), get("Federation"));
}

std::int64_t insert_openipf_run(const std::string& started_at, const std::string& region,
                                const std::string& source_zip_path, const std::string& source_csv_name,
                                const std::string& source_version) {
  // Uses a connection of its own outside any transaction, so the "running" row is committed at
  // once and survives a rollback of the import.
  auto db = open_reference_db();
  SQLite::Statement insert(*db,
                           "INSERT INTO openipf_import_runs (started_at, status, region, source_zip_path,"
                           " source_csv_name, source_version) VALUES (?, 'running', ?, ?, ?, ?)");
  insert.bind(1, started_at);
  insert.bind(2, region);
  insert.bind(3, source_zip_path);
  insert.bind(4, source_csv_name);
  insert.bind(5, source_version);
  insert.exec();
  // SQLite keeps this id per connection, so another connection's insert cannot change it.
  return db->getLastInsertRowid();
}

// Closes a run outside the import's transaction. Absent notes are stored as NULL, and an id that
// matches no row changes nothing and raises no error.
void finish_openipf_run(std::int64_t run_id, const std::string& status, std::int64_t row_count,
                        const std::optional<std::string>& notes) {
  auto db = open_reference_db();
  SQLite::Statement update(*db,
                           "UPDATE openipf_import_runs SET finished_at = ?, status = ?, row_count = ?, notes = ?"
                           " WHERE id = ?");
  update.bind(1, utcnow_iso());
  update.bind(2, status);
  update.bind(3, row_count);
  if (notes) {
    update.bind(4, *notes);
  } else {
    update.bind(4);
  }
  update.bind(5, run_id);
  update.exec();
}

nlohmann::ordered_json import_openipf_zip(std::string_view zip_path, std::string_view region_text) {
  // Held until the function returns or throws, so it also covers the logging of a failed run.
  std::unique_lock lock(g_import_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw OpenIpfImportError(Kind::busy, kOpenIpfBusyMessage);

  const fs::path db_path = ensure_reference_db();
  std::string region_source(region_text);
  // Blank text counts as no region given, so the environment variable is consulted then too.
  if (util::trim_text(region_source).empty()) region_source = util::env_trimmed("RAKTO_OPENIPF_REGION", "");
  const std::string region = normalize_openipf_region(region_source);
  const auto zip = resolve_openipf_zip_path(zip_path, region);
  if (!zip) throw OpenIpfImportError(Kind::not_found, kOpenIpfNotFoundMessage);

  const std::string started_at = utcnow_iso();
  ZipArchive archive;
  int zip_error = 0;
  // With no archive there is no handle to ask for the error, so libzip returns a code, which is
  // turned into text below. The text is copied before zip_error_fini releases it.
  archive.archive = zip_open(zip->c_str(), ZIP_RDONLY, &zip_error);
  if (archive.archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw OpenIpfImportError(Kind::other, "OpenIPF-tiedosto ei ole luettava ZIP-tiedosto: " + text);
  }
  std::vector<std::pair<zip_uint64_t, std::string>> csv_members;
  const zip_int64_t entries = zip_get_num_entries(archive.archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(archive.archive, static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr && ends_with_csv(name)) csv_members.emplace_back(static_cast<zip_uint64_t>(i), name);
  }
  // Neither zero nor several CSV members are accepted, since nothing tells which of several would
  // be the right one.
  if (csv_members.size() != 1) {
    throw OpenIpfImportError(Kind::content, "OpenIPF ZIP -tiedoston pitää sisältää yksi CSV-aineisto.");
  }
  const auto& [member_index, member_name] = csv_members.front();
  zip_stat_t stat;
  zip_stat_init(&stat);
  // libzip marks in valid which fields it filled in; without that bit the size must not be used.
  if (zip_stat_index(archive.archive, member_index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw OpenIpfImportError(Kind::other, std::string("OpenIPF ZIP -tiedostoa ei voitu lukea: ") +
                                              zip_strerror(archive.archive));
  }
  // Refuses on the stated size before a run is logged or a row deleted; load_member then holds the
  // data to that size.
  if (stat.size > OPENIPF_MAX_CSV_BYTES) {
    throw OpenIpfImportError(Kind::content, "OpenIPF CSV -aineisto on liian suuri (enintään 1,5 Gt).");
  }
  const std::string source_version = source_version_of(member_name);
  // The checks above fail without leaving a trace in the log. From here on a run row exists, so
  // whatever throws must go through the handler below to close it.
  const std::int64_t run_id = insert_openipf_run(started_at, region, zip->string(), member_name, source_version);

  std::size_t stored = 0;
  try {
    auto db = open_reference_db();
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows before
    // any work is done. If commit is not reached, the destructor rolls back.
    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
    // Inside the transaction, so the old rows come back if a later step throws.
    db->exec("DELETE FROM openipf_results");
    RowLoader loader(*db, run_id, source_version, started_at, region);
    load_member(archive.archive, member_index, stat.size, loader);
    loader.flush();
    stored = loader.stored();
    // An import that matched nothing is treated as a failure: the throw rolls back the delete
    // instead of committing an empty table.
    if (stored == 0) {
      throw OpenIpfImportError(Kind::content, "Valitulle alueelle ei löytynyt tuloksia. Vanha aineisto säilytettiin.");
    }
    // Done on the transaction's connection and not through finish_openipf_run: the new rows and
    // the "completed" status are committed together, and a second connection would meet the write
    // lock held here.
    SQLite::Statement finish(*db,
                             "UPDATE openipf_import_runs SET finished_at = ?, status = 'completed', row_count = ?,"
                             " notes = NULL WHERE id = ?");
    finish.bind(1, utcnow_iso());
    finish.bind(2, static_cast<std::int64_t>(stored));
    finish.bind(3, run_id);
    finish.exec();
    tx.commit();
  } catch (const std::exception& error) {
    // The transaction is rolled back by now; the run is logged as failed
    // on a connection of its own.
    try {
      finish_openipf_run(run_id, "failed", 0, std::string(error.what()));
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
    // A plain rethrow keeps the Kind that the caller tells failures apart by. Other exceptions,
    // such as those of SQLiteCpp, are wrapped as other with their text kept.
    if (dynamic_cast<const OpenIpfImportError*>(&error) != nullptr) throw;
    throw OpenIpfImportError(Kind::other, error.what());
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["db_path"] = db_path.string();
  result["row_count"] = stored;
  result["source_zip_path"] = zip->string();
  result["source_csv_name"] = member_name;
  result["source_version"] = source_version;
  result["started_at"] = started_at;
  result["region"] = region;
  return result;
}

}  // namespace reference
