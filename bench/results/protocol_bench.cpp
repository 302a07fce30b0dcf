// Cost of the result protocol beside the state document it is built from,
// for the generated meet of 1,000 lifters. Each round times
// core::_serialize_state() (the copy every protocol route takes under the
// lock) and one protocol shape built from that document, in alternating
// order, and takes the round's ratio so that drift of a busy machine cancels:
//  - TSV: build_tsv_lines and the joined text (GET /api/export_okpa_tsv);
//  - HTML: the same lines and the page (GET /api/export_okpa_html);
//  - XLSX: the payload and the workbook file the server writes itself
//    (GET /api/export_poytakirja_excel without a spreadsheet program).
//
//   protocol_bench [--lifters N] [--rounds R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/state_file.hpp"
#include "results/protocol.hpp"
#include "results/protocol_export.hpp"
#include "results_bench_meet.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Category records as the packaged table has them (name, age class, limit).
void complete_categories() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& categories = core::state().CATEGORIES;
  for (auto entry = categories.begin(); entry != categories.end(); ++entry) {
    const std::string& id = entry->first;
    auto& record = entry.value();
    const auto first = id.find('_');
    const auto second = id.find('_', first + 1);
    const auto third = id.find('_', second + 1);
    const std::string age = id.substr(first + 1, second - first - 1);
    const std::string weight = id.substr(second + 1, third - second - 1);
    const std::string shown = weight == "999" ? (id[0] == 'N' ? "84+" : "120+") : weight;
    record["name"] = age + " " + shown + " kg " + id.substr(third + 1);
    record["age_class"] = age;
    record["weight_class_kg"] = std::stod(weight);
  }
  auto& competitors = core::state().COMPETITORS;
  for (auto entry = competitors.begin(); entry != competitors.end(); ++entry) {
    const std::string& id = entry->first;
    auto& competitor = entry.value();
    competitor.birth_year = 1990;
    competitor.lot_no = static_cast<std::int64_t>(id.back() - '0');
  }
}

struct Measure {
  const char* name;
  double target;
  std::function<std::size_t(const nlohmann::ordered_json& document)> build;  // answers the bytes made
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: protocol_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  fill_meet(lifters);
  complete_categories();
  const auto folder = std::filesystem::temp_directory_path() / ("rakto_protocol_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  const std::vector<Measure> measures = {
      {"TSV", 1.0,
       [](const nlohmann::ordered_json& document) {
         return results::join_tsv_lines(results::build_tsv_lines(document, {}, {})).size();
       }},
      {"HTML", 1.0,
       [](const nlohmann::ordered_json& document) {
         const auto lines = results::build_tsv_lines(document, {}, {});
         return results::build_protocol_html_page(lines, document["competition_info"]).size();
       }},
      {"XLSX", 3.0,
       [&folder](const nlohmann::ordered_json& document) {
         nlohmann::ordered_json payload = results::build_poytakirja_rows(document, {});
         payload["competition_name"] = "";
         const auto file = folder / "poytakirja.xlsx";
         results::write_protocol_workbook(file, payload);
         return static_cast<std::size_t>(std::filesystem::file_size(file));
       }},
  };
  nlohmann::ordered_json document;
  auto serialize = [&document] { document = core::_serialize_state(); };
  serialize();
  std::printf("meet of %zu lifters, %zu rounds per measure; each beside _serialize_state of the same meet\n", lifters,
              rounds);
  bool all_met = true;
  for (const auto& measure : measures) {
    std::size_t bytes = 0;
    auto build = [&] { bytes = measure.build(document); };
    build();  // warm
    std::vector<double> serialize_us;
    std::vector<double> build_us;
    std::vector<double> ratios;
    for (std::size_t round = 0; round < rounds; ++round) {
      double s = 0.0;
      double b = 0.0;
      if (round % 2 == 0) {
        s = time_us(serialize);
        b = time_us(build);
      } else {
        b = time_us(build);
        s = time_us(serialize);
      }
      serialize_us.push_back(s);
      build_us.push_back(b);
      ratios.push_back(b / s);
    }
    const double ratio = median(ratios);
    all_met = all_met && ratio <= measure.target;
    std::printf("%-5s median %9.1f us (%zu bytes)  _serialize_state median %9.1f us  ratio %5.2fx  target <= %.0fx: %s\n",
                measure.name, median(build_us), bytes, median(serialize_us), ratio, measure.target,
                ratio <= measure.target ? "met" : "NOT met");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return all_met ? 0 : 1;
}
