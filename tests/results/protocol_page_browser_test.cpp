// The printable protocol page in a real browser: headless Chromium shows the
// failed attempt struck through on light red, and its print to PDF holds the
// protocol's text (read back with pdftotext).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "results/protocol_fixture.hpp"
#include "util/child_process.hpp"

namespace protocol_test {
namespace results_protocol_page_browser_test {

namespace fs = std::filesystem;

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (const auto& folder : split(rest, ':')) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

util::ChildProcessResult run(std::vector<std::string> argv) {
  util::ChildProcessOptions options;
  options.argv = std::move(argv);
  options.time_limit = std::chrono::seconds(90);
  return util::run_child_process(options);
}

// HOME is the profile's folder: Chromium writes its settings and crash
// reports there, never into the user's own.
std::vector<std::string> chromium_argv(const std::string& chromium, const fs::path& profile) {
  return {"env", "HOME=" + profile.string(), chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
          "--user-data-dir=" + profile.string()};
}

TEST_F(ProtocolMeetTest, BrowserShowsTheStruckAttemptAndPrintsTheProtocol) {
  const std::string chromium = find_program("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const auto answer = get("/api/export_okpa_html");
  ASSERT_EQ(answer.status, 200);
  const fs::path page = dir_.path() / "okpa.html";
  core_test::write_file(page, answer.body);
  // The same page with a probe that writes the computed styles of the cell
  // holding the failed 102,5 into the document.
  std::string probed = answer.body;
  probed.insert(probed.rfind("</body>"),
                "<script>\n"
                "const cell = [...document.querySelectorAll('td')].find(td => td.textContent === '102,5');\n"
                "const span = cell.querySelector('span');\n"
                "document.body.setAttribute('data-probe', [getComputedStyle(span).textDecorationLine,\n"
                "  getComputedStyle(cell).textAlign, getComputedStyle(cell).backgroundColor].join('|'));\n"
                "</script>\n");
  const fs::path probe = dir_.path() / "probe.html";
  core_test::write_file(probe, probed);

  auto dump = chromium_argv(chromium, dir_.path() / "profile-dom");
  dump.push_back("--dump-dom");
  dump.push_back("file://" + probe.string());
  const auto dom = run(dump);
  ASSERT_TRUE(dom.succeeded()) << dom.error << dom.stderr_text;
  EXPECT_NE(dom.stdout_text.find("data-probe=\"line-through|right|rgb(255, 224, 224)\""), std::string::npos)
      << dom.stdout_text.substr(0, 2000);

  const fs::path pdf = dir_.path() / "okpa.pdf";
  auto print = chromium_argv(chromium, dir_.path() / "profile-pdf");
  print.push_back("--no-pdf-header-footer");
  print.push_back("--print-to-pdf=" + pdf.string());
  print.push_back("file://" + page.string());
  const auto printed = run(print);
  ASSERT_TRUE(printed.succeeded()) << printed.error << printed.stderr_text;
  const auto text = run({"pdftotext", "-layout", pdf.string(), "-"});
  ASSERT_TRUE(text.succeeded()) << text.error << text.stderr_text;
  // The page has no print set-up of its own: a portrait page shows the
  // columns up to the deadlift.
  for (const char* expected : {"Tampere", "Klassinen", "Jussi Aalto / 90", "102,5", "Risto J. Reipas / 90", "Varuste",
                               "Ville Varis / 90"}) {
    EXPECT_NE(text.stdout_text.find(expected), std::string::npos) << expected << "\n" << text.stdout_text;
  }
}

}  // namespace results_protocol_page_browser_test
}  // namespace protocol_test
