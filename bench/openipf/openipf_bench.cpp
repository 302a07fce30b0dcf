// The OpenIPF import of a world-sized bulk ZIP beside a plain SQLite bulk
// insert of the same rows, in one run: time ratio and peak memory.
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "../support/process_measures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A name's position here is its field index everywhere: make_row fills the same index, numeric
// tests it, and kTableColumns names its table column. The 42 entries run from 0 to 41, so adding
// or moving one means changing all of these together.
const std::vector<std::string> kHeader = {
    "Name", "Sex", "Event", "Equipment", "Age", "AgeClass", "BirthYearClass", "Division", "BodyweightKg",
    "WeightClassKg", "Squat1Kg", "Squat2Kg", "Squat3Kg", "Squat4Kg", "Best3SquatKg", "Bench1Kg", "Bench2Kg",
    "Bench3Kg", "Bench4Kg", "Best3BenchKg", "Deadlift1Kg", "Deadlift2Kg", "Deadlift3Kg", "Deadlift4Kg",
    "Best3DeadliftKg", "TotalKg", "Place", "Dots", "Wilks", "Glossbrenner", "Goodlift", "Tested", "Country",
    "State", "Federation", "ParentFederation", "Date", "MeetCountry", "MeetState", "MeetTown", "MeetName",
    "Sanctioned"};
// Table column of each header column (same order) and whether it is a number.
const std::vector<std::string> kTableColumns = {
    "name", "sex", "event", "equipment", "age", "age_class", "birth_year_class", "division", "bodyweight_kg",
    "weight_class_kg", "squat1_kg", "squat2_kg", "squat3_kg", "squat4_kg", "best3_squat_kg", "bench1_kg",
    "bench2_kg", "bench3_kg", "bench4_kg", "best3_bench_kg", "deadlift1_kg", "deadlift2_kg", "deadlift3_kg",
    "deadlift4_kg", "best3_deadlift_kg", "total_kg", "place", "dots", "wilks", "glossbrenner", "goodlift",
    "tested", "country", "state", "federation", "parent_federation", "event_date", "meet_country", "meet_state",
    "meet_town", "meet_name", "sanctioned"};
bool numeric(std::size_t i) {
  static const std::vector<bool> flags = [] {
    std::vector<bool> f(kHeader.size(), false);
    // The numbers are age, body weight, attempts, bests, total and the four scores. WeightClassKg
    // (9) and Place (26) stay text although their generated values are digits.
    for (std::size_t i : {4, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29, 30}) {
      f[i] = true;
    }
    return f;
  }();
  return flags[i];
}

// The last of the nine entries is empty, so rows with i % 9 == 8 have no country.
const char* kCountries[] = {"Finland", "Sweden", "Norway", "USA", "Germany", "Japan", "Russia", "Canada", ""};

// Row i of the generated data set, as the CSV's texts.
void make_row(std::size_t i, std::vector<std::string>& f) {
  // Callers pass the same vector for each row. Every index is assigned below, so no text of the
  // previous row remains.
  f.resize(kHeader.size());
  char buf[64];
  auto num = [&](double v) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  const double base = 60.0 + static_cast<double>(i % 200);
  // The two remainders repeat at different lengths: row 400000 is "Lifter0 Surname407", not a
  // second "Lifter0 Surname0". Names therefore stay distinct in a run of a million rows.
  f[0] = "Lifter" + std::to_string(i % 400000) + " Surname" + std::to_string(i % 977);
  f[1] = i % 3 == 0 ? "F" : "M";
  f[2] = i % 5 == 0 ? "B" : "SBD";
  f[3] = i % 4 == 0 ? "Single-ply" : "Raw";
  f[4] = std::to_string(18 + i % 50) + ".5";
  f[5] = "24-34";
  f[6] = "24-39";
  f[7] = i % 7 == 0 ? "Juniors" : "Open";
  f[8] = num(55 + static_cast<double>(i % 90) + 0.35);
  f[9] = std::to_string(59 + (i % 8) * 7);
  // The fourth attempt is always empty, and the best equals the third. Row 0 has base 60, so
  // squats are 60.0, 62.5 and 65.0 with best 65.0; with bench 41.0 and deadlift 77.0 the total is
  // 183.0, as the formula for f[25] gives.
  for (int k = 0; k < 4; ++k) f[10 + k] = k == 3 ? "" : num(base + 2.5 * k);
  f[14] = num(base + 5);
  for (int k = 0; k < 4; ++k) f[15 + k] = k == 3 ? "" : num(base * 0.6 + 2.5 * k);
  f[19] = num(base * 0.6 + 5);
  for (int k = 0; k < 4; ++k) f[20 + k] = k == 3 ? "" : num(base * 1.2 + 2.5 * k);
  f[24] = num(base * 1.2 + 5);
  f[25] = num(base * 2.8 + 15);
  f[26] = std::to_string(1 + i % 12);
  f[27] = num(300 + static_cast<double>(i % 250));
  f[28] = num(290 + static_cast<double>(i % 250));
  f[29] = num(280 + static_cast<double>(i % 250));
  f[30] = num(60 + static_cast<double>(i % 50));
  f[31] = "Yes";
  f[32] = kCountries[i % std::size(kCountries)];
  f[33] = "";
  f[34] = i % 2 ? "IPF" : "USAPL";
  f[35] = "IPF";
  // Days stop at 28, so every combination of year, month and day is a valid date.
  std::snprintf(buf, sizeof buf, "%04zu-%02zu-%02zu", 1990 + i % 35, 1 + i % 12, 1 + i % 28);
  f[36] = buf;
  f[37] = f[32];
  f[38] = "";
  f[39] = "Town " + std::to_string(i % 300);
  // The comma makes csv_line quote this field, so each data row has a quoted field, and the Ä adds
  // non-ASCII text.
  f[40] = "Championships, Ä " + std::to_string(i % 500);
  f[41] = "Yes";
}

std::string csv_line(const std::vector<std::string>& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ',';
    // Only a comma leads to quoting. Quotes and line breaks inside a field are not handled, so
    // make_row must not produce them.
    if (f[i].find(',') != std::string::npos) {
      out += '"' + f[i] + '"';
    } else {
      out += f[i];
    }
  }
  return out;
}

std::string raw_json(const std::vector<std::string>& f) {
  std::string out = "{";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ',';
    // Every value becomes a JSON string, numbers and empty fields included. Nothing is escaped, so
    // the texts must be free of quotes, backslashes and control characters.
    out += '"' + kHeader[i] + "\":\"" + f[i] + '"';
  }
  return out + "}";
}

void write_zip(const fs::path& zip_path, const fs::path& csv_path, std::size_t rows) {
  {
    // The enclosing block closes the stream, which flushes the last rows to disk before the
    // archive reads the file.
    std::ofstream csv(csv_path, std::ios::binary);
    csv << csv_line(kHeader) << '\n';
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < rows; ++i) {
      make_row(i, fields);
      csv << csv_line(fields) << '\n';
    }
  }
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  zip_source_t* source = zip_source_file(archive, csv_path.c_str(), 0, -1);
  zip_file_add(archive, "openipf-2026-04-04/openipf-2026-04-04-bench.csv", source, ZIP_FL_OVERWRITE);
  // libzip reads the source file and compresses it only in this call, so the CSV may be removed
  // only afterwards.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  fs::remove(csv_path);
}

// A fresh reference database in `dir`; its path.
fs::path fresh_db(const fs::path& dir) {
  // Deleting the folder first gives each round an empty start, with no rows left from the round
  // before.
  fs::remove_all(dir);
  reference::ReferenceDataSettings settings;
  settings.reference_dir = dir;
  settings.package_data_dir = dir / "none";
  settings.kirvanesto_base_url = "https://records.invalid";
  settings.records_base_url = settings.kirvanesto_base_url;
  settings.default_openipf_region = "finland";
  reference::configure_reference_data(settings);
  return reference::ensure_reference_db();
}

// The time covers opening the database, generating the rows, building their JSON, inserting and
// committing. The elapsed time is taken before the destructors run, so closing the database is not
// counted.
double plain_insert(const fs::path& db_path, std::size_t rows) {
  const auto start = Clock::now();
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 5000);
  std::string sql = "INSERT INTO openipf_results (import_run_id, source_version, imported_at";
  std::string marks = "?, ?, ?";
  // Column and marker are added in the same step, so their counts stay equal: 3 fixed, 42 fields
  // and raw_json make 46 parameters.
  for (const auto& c : kTableColumns) sql += ", " + c, marks += ", ?";
  sql += ", raw_json) VALUES (" + marks + ", ?)";
  // One transaction spans all rows, so there is a single commit; an exception before it rolls
  // everything back.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement insert(db, sql);
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < rows; ++i) {
    make_row(i, fields);
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    insert.reset();
    insert.bind(1, static_cast<std::int64_t>(1));
    insert.bind(2, "openipf-2026-04-04-bench");
    insert.bind(3, "2026-04-04T00:00:00Z");
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (numeric(k)) {
        if (fields[k].empty()) {
          // Binding an index without a value stores NULL. Parameters count from 1 and three come
          // first, so field k is parameter 4 + k: the empty fourth squat, field 13, is parameter
          // 17.
          insert.bind(static_cast<int>(4 + k));
        } else {
          insert.bind(static_cast<int>(4 + k), std::strtod(fields[k].c_str(), nullptr));
        }
      } else {
        // SQLite keeps only a pointer to the text, so fields, and json below, must stay unchanged
        // until exec has run.
        insert.bindNoCopy(static_cast<int>(4 + k), fields[k]);
      }
    }
    const std::string json = raw_json(fields);
    insert.bindNoCopy(static_cast<int>(4 + fields.size()), json);
    insert.exec();
  }
  tx.commit();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  int rounds = 2;
  // Arguments are read as flag and value pairs; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::stoul(argv[i + 1]);
    if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / ("rakto_openipf_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path zip = dir / "openipf-world.zip";
  std::cout << "generating " << rows << " rows..." << std::flush;
  write_zip(zip, dir / "rows.csv", rows);
  std::cout << " ZIP " << fs::file_size(zip) / (1024 * 1024) << " MiB\n";

  std::vector<double> ratios, imports, plains;
  long worst_peak_above_idle = 0;
  for (int round = 0; round < rounds; ++round) {
    const double plain = plain_insert(fresh_db(dir / "plain"), rows);
    // The import call is given no database path, so this configuration must be the latest one
    // before it.
    fresh_db(dir / "import");
    // Idle memory is read after the plain insert, and the peak is then reset, so the baseline's
    // own memory use is not charged to the import.
    const long idle = bench_support::resident_kb();
    bench_support::reset_peak_resident();
    const auto start = Clock::now();
    const auto result = reference::import_openipf_zip(zip.string(), "global");
    const double import = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = bench_support::peak_resident_kb();
    worst_peak_above_idle = std::max(worst_peak_above_idle, peak - idle);
    // An import that dropped rows would look faster than it is, so a differing count ends the run.
    if (result["row_count"] != rows) {
      std::cerr << "imported " << result["row_count"] << " rows, expected " << rows << "\n";
      return 1;
    }
    plains.push_back(plain);
    imports.push_back(import);
    ratios.push_back(import / plain);
    std::printf("round %d: plain insert %.2f s, import %.2f s, ratio %.2f, peak RSS %+ld KiB above idle (%ld KiB)\n",
                round + 1, plain, import, import / plain, peak - idle, idle);
  }
  std::sort(ratios.begin(), ratios.end());
  // With an even number of rounds this takes the upper middle value: for the default two, the
  // slower ratio.
  const double median = ratios[ratios.size() / 2];
  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  // The memory limit is 64 MiB in KiB. Missed targets change only the printed words, not the exit
  // code.
  std::printf("median ratio %.2f (target <= 2.00): %s; peak %ld KiB above idle (target < 65536): %s; load %.2f %.2f %.2f\n",
              median, median <= 2.0 ? "ok" : "SLOW", worst_peak_above_idle,
              worst_peak_above_idle < 65536 ? "ok" : "TOO MUCH", load[0], load[1], load[2]);
  fs::remove_all(dir);
  return 0;
}
