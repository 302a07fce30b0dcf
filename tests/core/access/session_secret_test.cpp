/*
 * Checks where the session signing key comes from: a configured value first, then the key file,
 * and otherwise a fresh random key. Each test works in a temporary folder of its own, calls the
 * loader with a configured value and a file path, and compares the returned key with what is on
 * disk. A file that already exists is never rewritten, and a key that cannot be stored is still
 * returned but holds for that call only.
 */
#include "core/access/session_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <set>
#include <thread>

#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"

namespace core_access_session_secret_test {

using core::load_or_create_session_secret;
using core_test::read_file;
using core_test::TempDir;
using core_test::write_file;
namespace fs = std::filesystem;

// Describes generated keys only; a handwritten key in the file may have any length.
bool is_url_safe_key(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                 std::string::npos;
}

TEST(SessionSecret, ConfiguredKeyWinsAndNothingIsWritten) {
  TempDir dir;
  fs::path file = dir.path() / "data" / "session_secret.key";
  EXPECT_EQ(load_or_create_session_secret("  from-env  ", file), "from-env");
  EXPECT_FALSE(fs::exists(file));
}

TEST(SessionSecret, FirstStartCreatesOwnerOnlyKeyFileThatLaterStartsReuse) {
  TempDir dir;
  fs::path file = dir.path() / "nested" / "folder" / "session_secret.key";
  // Blanks count as no configured key, and both missing folders are created on the way.
  std::string key = load_or_create_session_secret("   ", file);
  EXPECT_TRUE(is_url_safe_key(key)) << key;
  EXPECT_EQ(read_file(file), key + "\n");
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(load_or_create_session_secret("", file), key);
  // No temporary files are left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(SessionSecret, ExistingFileIsTrimmedAndNeverReplaced) {
  TempDir dir;
  fs::path file = dir.path() / "session_secret.key";
  write_file(file, "  handmade-key \r\n");
  EXPECT_EQ(load_or_create_session_secret("", file), "handmade-key");
  EXPECT_EQ(read_file(file), "  handmade-key \r\n");
}

TEST(SessionSecret, EmptyFileStaysEmptyAndEachRunSignsWithAFreshKey) {
  TempDir dir;
  fs::path file = dir.path() / "session_secret.key";
  write_file(file, "  \n");
  // A blank file gives no key to share, so each call makes its own and sessions do not outlive the
  // run.
  std::string first = load_or_create_session_secret("", file);
  std::string second = load_or_create_session_secret("", file);
  EXPECT_TRUE(is_url_safe_key(first));
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(file), "  \n");
}

TEST(SessionSecret, UnreadableOrUncreatableFileGivesARunOnlyKey) {
  TempDir dir;
  // The key path is a folder: it cannot be read, and is left alone.
  fs::path folder_key = dir.path() / "key_is_a_folder";
  fs::create_directories(folder_key);
  EXPECT_TRUE(is_url_safe_key(load_or_create_session_secret("", folder_key)));
  EXPECT_TRUE(fs::is_directory(folder_key));
  // The folder above the key cannot be created: a plain file is in the way.
  write_file(dir.path() / "blocker", "x");
  fs::path blocked = dir.path() / "blocker" / "session_secret.key";
  std::string a = load_or_create_session_secret("", blocked);
  std::string b = load_or_create_session_secret("", blocked);
  EXPECT_TRUE(is_url_safe_key(a));
  EXPECT_NE(a, b);
}

TEST(SessionSecret, ConcurrentStartsOverOneFolderAgreeOnOneKey) {
  TempDir dir;
  fs::path file = dir.path() / "data" / "session_secret.key";
  constexpr int kStarts = 8;
  std::vector<std::string> keys(kStarts);
  // Holds all eight threads until the last has arrived, so they race for a missing file. Without
  // it the first could finish before the others start.
  std::barrier start(kStarts);
  std::vector<core_test::BoundedThread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      keys[i] = load_or_create_session_secret("", file);
    });
  }
  for (auto& t : threads) t.join();
  // A set drops duplicates, so size one means that every start returned the same key.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(read_file(file), keys[0] + "\n");
}

}  // namespace core_access_session_secret_test
