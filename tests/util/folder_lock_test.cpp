#include "util/folder_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace util_folder_lock_test {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "folder_lock_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A child process that takes the lock and keeps it until killed; its id
// once it holds the lock (-1 when it could not take it).
pid_t hold_in_child(const fs::path& folder) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = util::FolderLock::try_lock(folder, "server.lock");
    const char taken = lock ? 1 : 0;
    (void)!::write(ready[1], &taken, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  const bool told = ::read(ready[0], &taken, 1) == 1;
  ::close(ready[0]);
  if (told && taken) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Whether a holder runs is asked without taking the lock: the answer follows
// the holder, in this process or another, and leaves the lock as it was.
TEST(FolderLock, HeldFollowsTheHolderWithoutTakingTheLock) {
  const Folder folder;
  EXPECT_FALSE(util::FolderLock::held(folder.path, "server.lock"));  // no lock file yet
  {
    auto lock = util::FolderLock::try_lock(folder.path, "server.lock");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(util::FolderLock::held(folder.path, "server.lock"));
    EXPECT_FALSE(util::FolderLock::held(folder.path, "other.lock"));
    EXPECT_FALSE(util::FolderLock::try_lock(folder.path, "server.lock"));
  }
  EXPECT_TRUE(fs::exists(folder.path / "server.lock"));
  EXPECT_FALSE(util::FolderLock::held(folder.path, "server.lock"));
  // Asking took nothing: the next holder gets the lock at once.
  EXPECT_TRUE(util::FolderLock::try_lock(folder.path, "server.lock"));

  const pid_t holder = hold_in_child(folder.path);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(util::FolderLock::held(folder.path, "server.lock"));
  EXPECT_FALSE(util::FolderLock::try_lock(folder.path, "server.lock"));
  // A holder that dies gives the lock up, however it ends.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(util::FolderLock::held(folder.path, "server.lock"));
}

}  // namespace util_folder_lock_test
