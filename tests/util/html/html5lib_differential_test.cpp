// The HTML reader against a browser's reading: html5lib (html5lib_rows.py)
// reads generated table pages, and the reader must give every table the
// same rows and every row the same cells' text (util::shown_text), and its
// parse must hold no more than its count estimated. Half the pages come in
// other encodings, as bytes with their answer's Content-Type: the reader
// must decode them as html5lib does, in the encoding it names, a meta past
// the first 1,024 bytes read as html5lib reads it (where html5lib reads the
// encoding otherwise than browsers, it is told theirs: html5lib_rows.py
// says where). A fixed seed
// here; HTML_SEED and HTML_PAGES run other and longer sets by hand,
// HTML_FOLDER compares the pages of a folder (a fuzzer's corpus). The first
// page read otherwise is printed whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/text.hpp"

namespace util_html_differential_test {

using Json = nlohmann::json;
using Tables = std::vector<std::vector<std::vector<std::string>>>;

Tables tables_of(const util::HtmlPage& page) {
  Tables out;
  const util::HtmlTokens tokens = util::html_tokens(page);
  const util::HtmlDocument document(page, tokens);
  // The estimate, which a page's share of a parsing budget is, is never below the parse's peak.
  EXPECT_LE(document.cost().peak_bytes, tokens.tree_bytes) << page.text();
  for (util::HtmlNode table : document.elements("table")) {
    auto& rows = out.emplace_back();
    for (util::HtmlNode row : util::HtmlDocument::own_rows(table)) {
      auto& cells = rows.emplace_back();
      for (util::HtmlNode cell : util::HtmlDocument::own_cells(row)) {
        cells.push_back(util::shown_text(cell, 100'000).text);
      }
    }
  }
  return out;
}

std::string shown(const Tables& tables) {
  std::string out;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    out += "table " + std::to_string(t + 1) + "\n";
    for (const auto& row : tables[t]) {
      out += "  |";
      for (const auto& cell : row) out += " " + cell + " |";
      out += "\n";
    }
  }
  return out;
}

// Where two readings first part: the table, row and cell, and both texts.
std::string first_difference(const Tables& expected, const Tables& read) {
  if (expected.size() != read.size()) {
    return std::to_string(expected.size()) + " tables against " + std::to_string(read.size());
  }
  for (std::size_t t = 0; t < expected.size(); ++t) {
    const std::string at = "table " + std::to_string(t + 1);
    if (expected[t].size() != read[t].size()) {
      return at + ": " + std::to_string(expected[t].size()) + " rows against " + std::to_string(read[t].size());
    }
    for (std::size_t r = 0; r < expected[t].size(); ++r) {
      const auto& want = expected[t][r];
      const auto& got = read[t][r];
      for (std::size_t c = 0; c < std::max(want.size(), got.size()); ++c) {
        const std::string a = c < want.size() ? want[c] : "(none)";
        const std::string b = c < got.size() ? got[c] : "(none)";
        if (a != b) {
          return at + " row " + std::to_string(r + 1) + " cell " + std::to_string(c + 1) + ":\n  html5lib: " + a +
                 "\n  reader:   " + b;
        }
      }
    }
  }
  return {};
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

TEST(HtmlDifferential, TablePagesReadAsHtml5libReadsThem) {
  const std::string script = env_or("RAKTO_TEST_SOURCE_DIR", ".") + "/tests/util/html/html5lib_rows.py";
  const std::string folder = env_or("HTML_FOLDER", "");
  const std::string command = "/usr/bin/python3 " + script +
                              (folder.empty() ? " --seed " + env_or("HTML_SEED", "91") + " --pages " +
                                                    env_or("HTML_PAGES", "400")
                                              : " --folder '" + folder + "'");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe) << command;
  std::string line;
  std::size_t compared = 0;
  std::size_t refused = 0;
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    line += buffer;
    if (line.back() != '\n') continue;
    const Json entry = Json::parse(line);
    line.clear();
    std::string page;
    util::HtmlSource source;
    if (entry.contains("file")) {
      std::ifstream in(entry["file"].get<std::string>(), std::ios::binary);
      page.assign(std::istreambuf_iterator<char>(in), {});
    } else if (entry.contains("bytes")) {
      page = util::base64_decode(entry["bytes"].get<std::string>()).value();
      source.content_type = entry["content_type"].get<std::string>();
    } else {
      page = entry["page"].get<std::string>();
    }
    const Tables expected = entry["tables"].get<Tables>();
    Tables read;
    std::string encoding;
    try {
      const util::HtmlPage decoded(page, source);
      read = tables_of(decoded);
      // Once read: a meta the reading met may have changed it.
      encoding = util::ascii_lower(util::encoding_name(decoded.encoding()));
    } catch (const util::HtmlTooComplex& error) {
      ++refused;
      continue;
    }
    ++compared;
    if (entry.contains("encoding") && encoding != entry["encoding"].get<std::string>()) {
      ADD_FAILURE() << "page " << compared << " read in " << encoding << ", by html5lib in " << entry["encoding"]
                    << " (" << source.content_type << "):\n" << page.substr(0, 400);
      break;
    }
    if (read != expected) {
      ADD_FAILURE() << "page " << compared << (entry.contains("file") ? " " + entry["file"].get<std::string>() : "")
                    << ":\n" << page << "\n\nhtml5lib:\n" << shown(expected) << "\nthe reader:\n" << shown(read)
                    << "\nfirst difference: " << first_difference(expected, read);
      if (const char* dump = std::getenv("HTML_DUMP")) std::ofstream(dump, std::ios::binary) << page;
      break;
    }
  }
  EXPECT_GT(compared, 0u) << command;
  EXPECT_EQ(refused, 0u);
  std::printf("%zu pages compared\n", compared);
}

}  // namespace util_html_differential_test
