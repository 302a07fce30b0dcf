// The CSV reader fed in pieces reads what the whole-text reader reads,
// wherever the pieces are cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/csv.hpp"
#include "util/csv_stream.hpp"

namespace util_csv_stream_test {

using Records = std::vector<std::vector<std::string>>;

Records whole(const std::string& text) {
  Records out;
  util::for_each_csv_record(text, ',', [&](std::vector<std::string>& fields) {
    out.push_back(fields);
    return true;
  });
  return out;
}

// A piece of 0 would never advance the loop, so the caller starts at 1; substr shortens the last
// piece at the text's end.
Records in_pieces(const std::string& text, std::size_t piece) {
  Records out;
  util::CsvStreamReader reader(',', 1 << 20, [&](std::vector<std::string>& fields) {
    out.push_back(fields);
    return true;
  });
  for (std::size_t at = 0; at < text.size(); at += piece) reader.feed(std::string_view(text).substr(at, piece));
  // The end of the text has to be told: "last,line" has no line end, and more bytes could still
  // have followed the last feed.
  reader.finish();
  return out;
}

TEST(CsvStream, EveryCutReadsAsTheWholeText) {
  const std::vector<std::string> texts = {
      "Name,Sex\r\nAino,F\r\n",
      "a,\"b,\"\"c\"\"\nd\",e\nlast,line",
      "x\r\rq\n\n\"open quote",
      "\"\",\"\"\"\"\r\n,\r\nÄijä,Öljy\n",
  };
  for (const auto& text : texts) {
    const Records expected = whole(text);
    // Pieces of one byte part every \r\n, doubled quote and two-byte letter; the largest size
    // feeds the whole text at once.
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      EXPECT_EQ(in_pieces(text, piece), expected) << text << " in pieces of " << piece;
    }
  }
}

TEST(CsvStream, StopsWhenAskedAndBoundsARecord) {
  int seen = 0;
  // The callback returns false at the second record, so "c" is never delivered, and a later feed
  // is refused without calling it again.
  util::CsvStreamReader reader(',', 1 << 20, [&](std::vector<std::string>&) { return ++seen < 2; });
  EXPECT_FALSE(reader.feed("a\nb\nc\n"));
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(reader.feed("d\n"));

  util::CsvStreamReader bounded(',', 8, [](std::vector<std::string>&) { return true; });
  // Seven digits and the line end make exactly 8 bytes, which the bound still admits.
  EXPECT_TRUE(bounded.feed("1234567\n"));
  EXPECT_EQ(bounded.records(), 1u);
  // An unclosed quote runs on past line ends until the bound.
  EXPECT_THROW(bounded.feed("\"12\n3456\n789"), util::CsvRecordTooLarge);
}

}  // namespace util_csv_stream_test
