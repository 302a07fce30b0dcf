// A CSV reader fed in pieces: the text of a large file (a member streamed out
// of a ZIP, a body read from a socket) is handed over as it arrives and never
// held whole. Quoting as util/csv.hpp reads it; a piece may end anywhere,
// also inside a quoted field, between a doubled quote or inside "\r\n".
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// A record longer than the reader's byte bound: a file that is not the CSV
// it claims to be (an unclosed quote swallows the rest of it) or a hostile one.
class CsvRecordTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CsvStreamReader {
 public:
  // Receives each record's fields; a blank line gives a record without
  // fields. Answer false to stop: later feeds then read nothing.
  using OnRecord = std::function<bool(std::vector<std::string>& fields)>;

  // A record of more than `max_record_bytes` (its text as written, quotes
  // and separators included) throws CsvRecordTooLarge from feed().
  CsvStreamReader(char delimiter, std::size_t max_record_bytes, OnRecord on_record);

  // Reads the next piece. False once reading has stopped.
  bool feed(std::string_view piece);
  // The end of the text: hands over a last record that has no line end (a
  // quoted field left open ends here). False when reading had stopped.
  bool finish();

  // Records handed over so far, blank lines included.
  std::size_t records() const { return records_; }

 private:
  enum class Mode { field_start, unquoted, quoted, quote_in_quoted, after_cr };
  void end_field();
  bool end_record();
  void count_byte();

  char delimiter_;
  std::size_t max_record_bytes_;
  OnRecord on_record_;
  std::vector<std::string> fields_;
  std::size_t field_count_ = 0;
  std::string field_;
  Mode mode_ = Mode::field_start;
  bool in_record_ = false;
  bool stopped_ = false;
  std::size_t record_bytes_ = 0;
  std::size_t records_ = 0;
};

}  // namespace util
