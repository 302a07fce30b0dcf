// The federation panel's preview of an uploaded HTML page: pages the reader
// refuses (nested 80,000 deep, 5,000 nested tables, formatting tags opened
// again in every block) beside the largest result page it reads (2,000 rows
// of the powerlifting layout). Each page is previewed in a child process of
// its own, so that its peak memory is its own; prints the time and the peak
// resident memory of each, the ratio of time to the result page, and the
// verdict against the targets.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/federation_exchange.hpp"

namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string result_page(std::size_t rows) {
  std::string page =
      "<!DOCTYPE html><html><body><h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th>"
      "<th>Paino</th><th>Nimi</th><th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th colspan=\"4\">Penkkipunnerrus"
      "</th><th colspan=\"4\">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr><tr>" +
      repeat("<th>1.</th><th>2.</th><th>3.</th><th>Tulos</th>", 3) + "</tr>";
  for (std::size_t r = 0; r < rows; ++r) {
    page += "<tr><td>" + std::to_string(r + 1) + "</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja " +
            std::to_string(r) + " / 1990</td><td>Voima</td>" +
            repeat("<td class=\"good\">200</td><td class=\"bad\">210</td><td class=\"good\">210</td><td>210</td>", 3) +
            "<td>630</td><td>80,5</td></tr>\n";
  }
  return page + "</table></body></html>";
}

struct Run {
  double seconds = 0;
  long peak_mb = 0;
  std::string answer;
};

// Previews the page in a child process: its time, its peak memory and what
// the preview answered (the row count, or the refusal).
std::optional<Run> run_in_child(const std::string& page) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string answer;
    try {
      const auto preview = results::federation::preview_archive(page, "html", std::string("PL"), "manual upload");
      answer = std::to_string(preview["rows"].size()) + " rows";
    } catch (const std::exception& error) {
      answer = std::string("refused: ") + error.what();
    }
    const ssize_t written = write(pipe_ends[1], answer.data(), answer.size());
    _exit(written < 0 ? 1 : 0);
  }
  close(pipe_ends[1]);
  Run run;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) run.answer.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return std::nullopt;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mb = usage.ru_maxrss / 1024;
  if (!WIFEXITED(status)) run.answer = "died with signal " + std::to_string(WTERMSIG(status));
  return run;
}

}  // namespace

int main() {
  std::string reopened = "<div>";
  for (int i = 0; i < 500; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += "</div>" + repeat("<div>x</div>", 20'000);
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"result page, 2,000 rows", result_page(2000)},
      {"80,000 nested b", repeat("<b>", 80'000)},
      {"80,000 nested div", repeat("<div>", 80'000)},
      {"5,000 nested tables", repeat("<table><tr><td>", 5'000)},
      {"60,000 nested tables", repeat("<table><tr><td>", 60'000)},
      {"b opened again in 20,000 blocks", reopened},
  };
  constexpr double kMaxSeconds = 2.0;
  constexpr long kMaxMegabytes = 500;
  double result_seconds = 0;
  bool met = true;
  std::printf("%-34s %9s %9s %8s  %s\n", "page", "bytes", "seconds", "peak MB", "answer");
  for (const auto& [name, page] : pages) {
    const auto run = run_in_child(page);
    if (!run) {
      std::fprintf(stderr, "could not run %s\n", name);
      return 2;
    }
    if (result_seconds == 0) result_seconds = run->seconds;
    const bool ok = run->seconds <= kMaxSeconds && run->peak_mb <= kMaxMegabytes &&
                    run->answer.rfind("died", 0) != 0;
    met = met && ok;
    std::printf("%-34s %9zu %9.3f %8ld  %s (%.2f x the result page)%s\n", name, page.size(), run->seconds,
                run->peak_mb, run->answer.c_str(), run->seconds / result_seconds, ok ? "" : "  MISSED");
  }
  std::printf("target: every page answered within %.0f s and %ld MB: %s\n", kMaxSeconds, kMaxMegabytes,
              met ? "met" : "missed");
  return met ? 0 : 1;
}
