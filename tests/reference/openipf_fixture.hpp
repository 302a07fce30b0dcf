// Small OpenIPF bulk ZIPs made on the spot: a CSV with the data set's
// columns, written with libzip, and a patch of the sizes a ZIP states.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace openipf_test {

namespace fs = std::filesystem;

inline const std::vector<std::string>& columns() {
  // Built once on first use and handed out by reference. The order has to match the list in
  // Row::line(), since nothing ties a name to its value but the position.
  static const std::vector<std::string> names = {
      "Name", "Sex", "Event", "Equipment", "Age", "AgeClass", "BirthYearClass", "Division", "BodyweightKg",
      "WeightClassKg", "Best3SquatKg", "Best3BenchKg", "Best3DeadliftKg", "TotalKg", "Place", "Goodlift",
      "Tested", "Country", "Federation", "Date", "MeetCountry", "MeetName"};
  return names;
}

// One CSV row in columns() order.
struct Row {
  // The defaults make a complete, valid row: a Finnish woman's raw three-lift result. A test sets
  // only the fields it is about.
  std::string name = "Aino Aalto";
  std::string sex = "F";
  std::string event = "SBD";
  std::string equipment = "Raw";
  std::string age = "27";
  std::string age_class = "24-34";
  std::string birth_year_class = "24-39";
  std::string division = "Open";
  std::string bodyweight = "62.4";
  std::string weight_class = "63";
  std::string squat = "140";
  std::string bench = "80";
  std::string deadlift = "170";
  std::string total = "390";
  std::string place = "1";
  std::string goodlift = "80.12";
  std::string tested = "Yes";
  std::string country = "Finland";
  std::string federation = "SVNL";
  std::string date = "2025-03-01";
  std::string meet_country = "Finland";
  std::string meet_name = "SM-kilpailut";

  std::string line() const {
    // Pointers in the order of columns(), to avoid copying the strings. A column added in one
    // place must be added at the same position in the other, or the values slide under the wrong
    // headings.
    const std::vector<const std::string*> values = {
        &name,  &sex,   &event, &equipment, &age,    &age_class, &birth_year_class, &division,
        &bodyweight, &weight_class, &squat, &bench, &deadlift, &total, &place, &goodlift,
        &tested, &country, &federation, &date, &meet_country, &meet_name};
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& v = *values[i];
      // Only a field with a comma, a quote or a line break needs quoting. Inner quotes are
      // doubled, so a"b is written as "a""b".
      if (v.find_first_of(",\"\n") != std::string::npos) {
        out += '"';
        for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += '"';
      } else {
        out += v;
      }
    }
    return out;
  }
};

// The names can be replaced so that a test can leave out a required column. They are written
// unquoted and so must not contain commas.
inline std::string header_line(const std::vector<std::string>& names = columns()) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? "," : "") + names[i];
  return out;
}

inline std::string csv_of(const std::vector<Row>& rows) {
  // Every line, the last one too, ends with a line break, so a test can append a handmade line
  // directly.
  std::string out = header_line() + "\n";
  for (const auto& row : rows) out += row.line() + "\n";
  return out;
}

inline constexpr const char* kMemberName = "openipf-2026-04-04/openipf-2026-04-04-abc123.csv";

// A ZIP of the members (name, content), deflated.
inline void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // libzip doesn't create folders, and some tests write into a subfolder that doesn't exist yet.
  fs::create_directories(path.parent_path());
  int error = 0;
  // ZIP_TRUNCATE drops the contents of an existing archive, so writing to the same path twice
  // doesn't mix old and new members.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over the source only when adding succeeds; after a failure it still has
      // to be freed here. The archive is then discarded without writing anything.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The compressing and writing happen here, so a bad path or a full disk may show up only at this
  // point.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// The usual bulk ZIP: the CSV in its dated folder beside a README.
inline void write_openipf_zip(const fs::path& path, const std::string& csv) {
  write_zip(path, {{kMemberName, csv}, {"openipf-2026-04-04/README.txt", "OpenIPF data"}});
}

// Rewrites the uncompressed size that the local header and the central
// directory state for every member, as a hostile archive would.
inline void patch_stated_size(const fs::path& path, std::uint32_t size) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The iterators
  // read the stream buffer directly, which leaves the stream usable for the write below.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto put = [&](std::size_t at) {
    // ZIP stores its numbers with the lowest byte first: 100 becomes the bytes 64 00 00 00 in
    // hexadecimal.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    // The uncompressed size sits 22 bytes into a local header and 24 bytes into a central
    // directory entry. Both are changed so that they agree. The compressed data stays as it was.
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) put(at + 22);
    if (bytes.compare(at, 4, "PK\x01\x02") == 0) put(at + 24);
  }
  // The length hasn't changed, so writing from the start replaces the file exactly.
  file.seekp(0);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace openipf_test
