/*
 * Parses CSV text that arrives in pieces, as a state machine whose mode, field and record are
 * members, so that a piece may end between any two bytes. A line end outside quotes hands the
 * finished record to the callback; once that answers false, feeding and finishing do nothing more.
 * A caller feeds the pieces in order and then calls finish, or a last record without a line end is
 * lost.
 */
#include "util/csv_stream.hpp"

namespace util {

CsvStreamReader::CsvStreamReader(char delimiter, std::size_t max_record_bytes, OnRecord on_record)
    : delimiter_(delimiter), max_record_bytes_(max_record_bytes), on_record_(std::move(on_record)) {}

void CsvStreamReader::count_byte() {
  // Line ends outside quotes are not counted; with a bound of 3, the fourth byte of a record
  // throws.
  if (++record_bytes_ > max_record_bytes_) {
    throw CsvRecordTooLarge("CSV record " + std::to_string(records_ + 1) + " is longer than " +
                            std::to_string(max_record_bytes_) + " bytes");
  }
}

void CsvStreamReader::end_field() {
  // The field strings are kept between records so that their buffers are reused.
  if (field_count_ < fields_.size()) {
    fields_[field_count_].swap(field_);
  } else {
    fields_.push_back(std::move(field_));
  }
  ++field_count_;
  field_.clear();
}

bool CsvStreamReader::end_record() {
  if (in_record_) end_field();
  // Drops strings left from an earlier, longer record, so the callback sees just this record's
  // fields.
  fields_.resize(field_count_);
  ++records_;
  const bool go_on = on_record_(fields_);
  field_count_ = 0;
  in_record_ = false;
  record_bytes_ = 0;
  mode_ = Mode::field_start;
  if (!go_on) stopped_ = true;
  return go_on;
}

bool CsvStreamReader::feed(std::string_view piece) {
  if (stopped_) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (mode_) {
      case Mode::after_cr:
        mode_ = Mode::field_start;
        if (c == '\n') continue;  // the second half of "\r\n"
        break;
      case Mode::quoted:
        count_byte();
        if (c == '"') {
          mode_ = Mode::quote_in_quoted;
        } else {
          field_.push_back(c);
        }
        continue;
      case Mode::quote_in_quoted:
        if (c == '"') {  // a doubled quote inside quotes
          count_byte();
          field_.push_back('"');
          mode_ = Mode::quoted;
          continue;
        }
        // The byte itself is still to be handled below, where a delimiter or line end has its
        // usual effect.
        mode_ = Mode::unquoted;  // the quote closed the quoted part
        break;
      default:
        break;
    }
    if (c == '\r' || c == '\n') {
      if (!end_record()) return false;
      // Set after end_record, which resets the mode; it lets a "\n" that opens the next piece be
      // recognised as part of this line end.
      if (c == '\r') mode_ = Mode::after_cr;
      continue;
    }
    count_byte();
    in_record_ = true;
    if (c == delimiter_) {
      end_field();
      mode_ = Mode::field_start;
    } else if (c == '"' && mode_ == Mode::field_start) {
      mode_ = Mode::quoted;
    } else {
      field_.push_back(c);
      mode_ = Mode::unquoted;
    }
  }
  return true;
}

bool CsvStreamReader::finish() {
  if (stopped_) return false;
  if (in_record_ || mode_ == Mode::quoted || mode_ == Mode::quote_in_quoted) {
    in_record_ = true;
    return end_record();
  }
  return true;
}

}  // namespace util
