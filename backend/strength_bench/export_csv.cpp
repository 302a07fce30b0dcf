/*
 * Turns the workspace document into spreadsheet text. control_view projects the document, each
 * result row is joined to its athlete's body weight by id, and coded words are exchanged for
 * Finnish ones. Every data cell then passes through _csv_cell, which makes it text and adds the
 * formula guard, and after that through line, which quotes and joins. The guard has to come before
 * the quoting so that its apostrophe lands inside the quotes.
 */
#include <map>

#include <nlohmann/json.hpp>

#include "strength_bench/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"

namespace strength_bench {

namespace {

// A cell without comma, quote or line break is returned bare. Otherwise it is wrapped and its
// inner quotes are doubled: a"b becomes "a""b".
std::string quoted(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string line(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += quoted(cells[i]);
  }
  return out + "\r\n";
}

// A code the table lacks passes through unchanged, so a new code shows up raw in the export and
// does not stop it. Null gives an empty text, any other non-string its JSON form.
std::string lookup(const std::map<std::string, std::string>& words, const Json& key) {
  if (!key.is_string()) return key.is_null() ? "" : key.dump();
  auto found = words.find(key.get<std::string>());
  return found == words.end() ? key.get<std::string>() : found->second;
}

}  // namespace

// Numbers are guarded too, since the test runs on the dumped text: -5 becomes '-5. The apostrophe
// goes before any leading blanks, not after them.
std::string _csv_cell(const Json& value) {
  if (value.is_null()) return "";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string::npos && std::string("=+-@").find(text[first]) != std::string::npos) return "'" + text;
  return text;
}

std::string export_csv(const Json& document) {
  const Json view = control_view(document);
  std::string out = "\xEF\xBB\xBF";
  out += line({"ohjelmisto", "kilpailu", "päivämäärä", "laji", "vaihe", "sukupuoli", "ikäluokka", "painoluokka", "sija",
               "nimi", "seura", "punnituspaino_kg", "tulos", "tila", "paikkakunta"});
  const Json& competition = view.at("competition");
  // With no competition in the view, the caller still gets a valid table: BOM and heading row, no
  // data.
  if (competition.is_null()) return out;
  static const std::map<std::string, std::string> disciplines{{"max", "maksimipelvostra"}, {"reps", "toistopelvostra"}};
  static const std::map<std::string, std::string> phases{
      {"empty", "valmistelu"}, {"ready", "valmis"}, {"live", "käynnissä"}, {"complete", "päättynyt"}};
  static const std::map<std::string, std::string> genders{{"F", "N"}, {"M", "M"}};
  static const std::map<std::string, std::string> ages{{"open", "avoin"}};
  static const std::map<std::string, std::string> statuses{
      {"result", "tulos"}, {"pending", "odottaa"}, {"no_result", "ei tulosta"}};
  // Result rows carry only the athlete's id, so the weights are indexed once here. A row whose id
  // is not found gets null, which prints as an empty cell.
  std::map<std::string, Json> bodyweights;
  for (const Json& athlete : competition.at("athletes")) bodyweights[athlete.at("id").get<std::string>()] = athlete.at("bodyweight");
  for (const Json& row : competition.at("results")) {
    const Json& category = row.at("category");
    const auto bodyweight = bodyweights.find(row.at("athlete_id").get<std::string>());
    // The order must match the heading row above, column for column; nothing else ties a value to
    // its title.
    std::vector<Json> cells{"EI SERTIFIOITU",
                            competition.at("name"),
                            competition.at("date"),
                            lookup(disciplines, competition.at("discipline")),
                            lookup(phases, competition.at("phase")),
                            lookup(genders, category.at("gender")),
                            lookup(ages, category.at("age_class")),
                            category.at("weight_class"),
                            row.at("rank"),
                            row.at("name"),
                            row.at("club"),
                            bodyweight == bodyweights.end() ? Json() : bodyweight->second,
                            row.at("result"),
                            lookup(statuses, row.at("status")),
                            row.at("hometown")};
    std::vector<std::string> texts;
    for (const Json& cell : cells) texts.push_back(_csv_cell(cell));
    out += line(texts);
  }
  return out;
}

}  // namespace strength_bench
