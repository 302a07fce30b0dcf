/*
 * Drives the atomic writer, its cleanup of leftover temporaries and its JSON form against real
 * files in a folder made for the test. Most tests put seams in place first: before_step watches a
 * write or throws to cut it short, while rename and sleep take the place of the real move and
 * wait. A write then runs, and the tests compare the file's bytes and the folder's listing, so a
 * forgotten temporary shows up as an extra name. Seams and the retry count stay set after a write,
 * so they have to be put back before the next test.
 */
#include "util/atomic_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace util_atomic_file_test {

// Binary mode keeps newlines as they are on disk, so comparisons are byte for byte. A file that
// cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted because a directory iterator gives names in no fixed order. Dot files are listed too,
// which is what lets the tests notice leftover temporaries. A missing folder throws.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so it needs this writable string, and
    // the path is known only after the call.
    std::string pattern = (fs::temp_directory_path() / "atomic_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The seams hold references to a finished test's local variables, so they must be cleared
    // before anything else is written.
    util::set_atomic_write_seams({});
    util::set_atomic_write_retries(8);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheFileThroughANamedTemporaryInTheSameFolder) {
  const fs::path target = dir_ / "sub" / "state.json";
  std::vector<std::string> seen_at_rename;
  util::AtomicWriteSeams seams;
  // Each rename overwrites the listing, so the one left is from the second write. Only then is
  // state.json already there beside the temporary, which gives the two names expected below; the
  // first write would show just one.
  seams.before_step = [&](util::AtomicWriteStep step, const fs::path&) {
    if (step == util::AtomicWriteStep::rename) seen_at_rename = folder_names(target.parent_path());
  };
  util::set_atomic_write_seams(seams);

  util::atomic_write_text(target, "first\n");
  util::atomic_write_text(target, "second\n");

  EXPECT_EQ(read_file(target), "second\n");
  EXPECT_EQ(folder_names(target.parent_path()), std::vector<std::string>{"state.json"});
  // At the moment of the move the temporary file sits beside the target.
  ASSERT_EQ(seen_at_rename.size(), 2u);
  const std::string temp = seen_at_rename[0] == "state.json" ? seen_at_rename[1] : seen_at_rename[0];
  // The temporary's name is a dot, the target's name, this process's id, a number, 32 lowercase
  // hex digits and .tmp, joined by dots.
  const std::regex name(R"(\.state\.json\.)" + std::to_string(::getpid()) + R"(\.\d+\.[0-9a-f]{32}\.tmp)");
  EXPECT_TRUE(std::regex_match(temp, name)) << temp;
}

// Gives only the nine permission bits. A path that cannot be read gives 0, which matches none of
// the expected modes.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(AtomicFileTest, EveryFileAndFolderIsCreatedOwnerOnlyWhateverTheUmask) {
  // Under this umask a plain 0666 file would come out as 0644 and a 0777 folder as 0755, so the
  // modes below must come from the writer. The umask belongs to the whole process, hence it is put
  // back before the checks.
  const mode_t previous = ::umask(022);
  const fs::path secret = dir_ / "secret.json";
  util::atomic_write_text(secret, "{}\n");
  ::chmod(secret.c_str(), 0644);  // an older, looser file is replaced by an owner-only one
  util::atomic_write_text(secret, "{}\n", util::FileAccess::owner_only);
  const fs::path plain = dir_ / "new" / "folders" / "plain.json";
  util::atomic_write_text(plain, "{}\n", util::FileAccess::standard);
  ::umask(previous);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "new" / "folders"), 0700u);
}

// ---- leftovers of interrupted writes ------------------------------------------------

TEST(AtomicWriteTempName, IsRecognisedOnlyInTheWritersOwnPattern) {
  const std::string hex(32, 'a');
  struct Case {
    std::string name;
    bool matches;
    long pid;
  };
  // A target's name may itself hold dots, so the fields can only be told apart from the end: in
  // .my.comp.json.1.2 the id is 1 and the target my.comp.json. Each refused name breaks one part
  // of the pattern.
  const std::vector<Case> cases = {
      {".state.json.1234.5678." + hex + ".tmp", true, 1234},
      {".my.comp.json.1.2.0123456789abcdef0123456789abcdef.tmp", true, 1},
      {"..json.7.8." + hex + ".tmp", true, 7},  // the target ".json" itself
      {".state.json.1234.5678." + std::string(31, 'a') + ".tmp", false, 0},
      {".state.json.1234.5678." + std::string(32, 'A') + ".tmp", false, 0},
      {".state.json.12x4.5678." + hex + ".tmp", false, 0},
      {".state.json..5678." + hex + ".tmp", false, 0},
      {".1234.5678." + hex + ".tmp", false, 0},  // no target name
      {"state.json.1234.5678." + hex + ".tmp", false, 0},
      {".state.json.1234.5678." + hex + ".tmp.bak", false, 0},
      {".notes.tmp", false, 0},
  };
  for (const auto& c : cases) {
    long pid = 0;
    EXPECT_EQ(util::is_atomic_write_temp_name(c.name, &pid), c.matches) << c.name;
    // The id is checked only for a match; what a refused name leaves in it is not laid down here.
    if (c.matches) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

TEST_F(AtomicFileTest, LeftoversOfEndedProcessesAndOfThisOneAreRemovedOthersKept) {
  // The child leaves through _exit, so it runs none of the test program's exit handlers and
  // flushes no copied buffers. It must also be reaped, since an ended but unreaped child still
  // holds its id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // its id names no process now

  const std::string hex = "0123456789abcdef0123456789abcdef";
  auto temp = [&](long pid) { return ".state.json." + std::to_string(pid) + ".42." + hex + ".tmp"; };
  // The parent is certainly another running process, so its temporary may belong to a write still
  // going on and has to stay.
  const std::string ended = temp(child), own = temp(::getpid()), live = temp(::getppid());
  for (const std::string& name : {ended, own, live, std::string(".notes.tmp"), std::string("state.json")}) {
    std::ofstream(dir_ / name) << "x";
  }
  fs::create_directories(dir_ / temp(child + 1));  // a folder of that name is not the writer's

  // The two removed are those of the ended child and of this very process, although the latter is
  // still running.
  EXPECT_EQ(util::remove_stale_atomic_write_temp_files(dir_), 2u);
  std::vector<std::string> expected = {".notes.tmp", live, temp(child + 1), "state.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(dir_), expected);
  EXPECT_EQ(util::remove_stale_atomic_write_temp_files(dir_ / "missing"), 0u);
}

TEST_F(AtomicFileTest, ContentIsWrittenWholeAcrossChunks) {
  const fs::path target = dir_ / "big.json";
  std::string content(2 * (1u << 20) + 123, 'x');
  // A new letter every 4096 bytes makes lost or swapped chunks visible. At 1 MiB the index is 256
  // and the letter w, at 2 MiB it is 512 and the letter s, while the start has a.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
  int chunks = 0;
  util::AtomicWriteSeams seams;
  seams.before_step = [&](util::AtomicWriteStep step, const fs::path&) {
    if (step == util::AtomicWriteStep::write_chunk) ++chunks;
  };
  util::set_atomic_write_seams(seams);
  util::atomic_write_text(target, content);
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(read_file(target), content);
}

// Stopping a write at any of its steps leaves the old file exactly as it was
// and no temporary file behind.
TEST_F(AtomicFileTest, AWriteStoppedAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  const fs::path target = dir_ / "state.json";
  const std::string old_content(1500000, 'o');
  const std::string new_content(1500000, 'n');
  util::atomic_write_text(target, old_content);

  int total_steps = 0;
  util::AtomicWriteSeams counting;
  counting.before_step = [&](util::AtomicWriteStep, const fs::path&) { ++total_steps; };
  util::set_atomic_write_seams(counting);
  // The count comes from a write of the same size to another name, so the target keeps its old
  // content for the loop below.
  util::atomic_write_text(dir_ / "probe.json", new_content);
  fs::remove(dir_ / "probe.json");
  ASSERT_EQ(total_steps, 6);  // open, two chunks, sync, rename, folder sync

  // The last step, the folder sync, is left out: it follows the rename, when the new content is
  // already in place and the old file could not be kept.
  for (int stop_at = 1; stop_at <= total_steps - 1; ++stop_at) {
    int step = 0;
    util::AtomicWriteSeams seams;
    seams.before_step = [&](util::AtomicWriteStep, const fs::path&) {
      // The hook throws before its step is done. Stopping at 3, for example, leaves the first
      // chunk written and the second not, so a partial temporary has to be cleaned up.
      if (++step == stop_at) throw std::runtime_error("stopped");
    };
    util::set_atomic_write_seams(seams);
    EXPECT_THROW(util::atomic_write_text(target, new_content), std::runtime_error) << stop_at;
    EXPECT_EQ(read_file(target), old_content) << "stopped at step " << stop_at;
    EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"state.json"}) << stop_at;
  }
}

struct RenameCase {
  const char* label;
  // Counts attempts in all, the first included: 3 gives at most two waits and 1 gives none.
  int retries;
  std::vector<int> errors;  // answers of the move, in order; 0 means do the real move
  bool succeeds;
  // The waits asked for between attempts, in order.
  std::vector<int> waits_ms;
  int thrown_errno;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AtomicRenameTest : public AtomicFileTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(AtomicRenameTest, RefusedMovesAreRetriedWithGrowingWaits) {
  const RenameCase& c = GetParam();
  const fs::path target = dir_ / "state.json";
  // Written before the retries and seams are set, so this move is real and uses up none of the
  // case's answers.
  util::atomic_write_text(target, "old\n");
  util::set_atomic_write_retries(c.retries);

  std::size_t call = 0;
  std::vector<int> waits;
  util::AtomicWriteSeams seams;
  seams.rename = [&](const fs::path& from, const fs::path& to) {
    // Past the end of the list the last answer repeats, so a single EACCES means refused every
    // time.
    int err = call < c.errors.size() ? c.errors[call] : c.errors.back();
    ++call;
    if (err != 0) return err;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  // Waits are noted and not slept, so the retries take no real time.
  seams.sleep = [&](std::chrono::milliseconds ms) { waits.push_back(static_cast<int>(ms.count())); };
  util::set_atomic_write_seams(seams);

  if (c.succeeds) {
    util::atomic_write_text(target, "new\n");
    EXPECT_EQ(read_file(target), "new\n");
  } else {
    try {
      util::atomic_write_text(target, "new\n");
      ADD_FAILURE() << "expected a failure";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.thrown_errno);
    }
    EXPECT_EQ(read_file(target), "old\n");
  }
  EXPECT_EQ(waits, c.waits_ms);
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"state.json"});
}

// In refused_twice the third attempt succeeds after waits of 25 and 50 ms. In refused_always the
// third is the last and no wait follows it. EXDEV ends the write at once, though eight attempts
// are allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicRenameTest,
    ::testing::Values(RenameCase{"refused_twice", 8, {EACCES, EPERM, 0}, true, {25, 50}, 0},
                      RenameCase{"refused_always", 3, {EACCES}, false, {25, 50}, EACCES},
                      RenameCase{"one_attempt", 1, {EPERM}, false, {}, EPERM},
                      RenameCase{"other_error_is_final", 8, {EXDEV}, false, {}, EXDEV}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AtomicFileTest, JsonIsIndentedByTwoWithRawNonAsciiAndATrailingNewline) {
  const fs::path target = dir_ / "award.json";
  // ordered_json keeps the order of insertion, where plain json would sort the keys. 100.0 and 100
  // are told apart because the first is stored as a floating-point number.
  nlohmann::ordered_json value = {{"headline", "Päivän paras"}, {"weight", 100.0}, {"n", 100}, {"list", nlohmann::ordered_json::array()}};
  util::atomic_write_json(target, value);
  EXPECT_EQ(read_file(target),
            "{\n  \"headline\": \"Päivän paras\",\n  \"weight\": 100.0,\n  \"n\": 100,\n  \"list\": []\n}\n");
}

TEST(AtomicWriteRetries, AreAtLeastOne) {
  util::set_atomic_write_retries(0);
  EXPECT_EQ(util::atomic_write_retries(), 1);
  // This test has no fixture to put the count back, so it does so itself.
  util::set_atomic_write_retries(8);
}

}  // namespace util_atomic_file_test
