// The state file is written outside STATE_IO_LOCK: readers never wait for the
// disk, the request answers only once its save is on disk, a failed write
// undoes its change and every change made on top of it, and a crash at any
// write of a request's commit leaves the state before or after it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/store/synchronous_save.hpp"
#include "support/bounded_wait.hpp"
#include "support/held_state_write.hpp"
#include "support/state_file_fixture.hpp"

namespace persistence_test {
namespace core_store_state_commit_test {

using StateCommitTest = PersistenceTest;

// One request's change as the pipeline makes it: lock, change, save, queue
// the save, give the lock up. Returns the queued save.
template <class Change>
std::shared_ptr<core::StateCommit> request_change(Change&& change) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::begin_request_state_change();
  core::defer_request_state_saves();  // as the pipeline does
  change(core::state());
  core::save_state();
  auto commit = core::take_request_state_commit();
  core::end_request_state_change();
  return commit;
}

json seeded_competitor(const std::string& id) { return stored_competitor(id, "Aino", "Aalto"); }

TEST_F(StateCommitTest, ReadersDoNotWaitWhileARequestsSaveIsWrittenAndItsPushFollowsTheWrite) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const std::string before = read_file(data() / "state.json");

  persistence_test::HeldStateWrite held;
  std::atomic<bool> pushed{false};
  std::shared_ptr<core::StateCommit> commit;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::begin_request_state_change();
    core::defer_request_state_saves();  // as the pipeline does
    core::state().COMPETITION_INFO["name"] = "Jälkeen";
    core::save_state();
    std::function<void()> push = [&] { pushed = true; };
    ASSERT_TRUE(core::defer_push_until_saved(push));  // made after the save: waits for it
    commit = core::take_request_state_commit();
    core::end_request_state_change();
  }
  ASSERT_TRUE(commit);
  auto durable = std::async(std::launch::async, [&] { return core::wait_state_commit(commit); });
  held.wait_writing();
  // The file is half way to disk: the lock is free, memory already holds
  // the change, the file does not, the push has not gone out.
  ASSERT_TRUE(core::STATE_IO_LOCK.try_lock());
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Jälkeen");
  core::STATE_IO_LOCK.unlock();
  EXPECT_EQ(read_file(data() / "state.json"), before);
  EXPECT_FALSE(pushed.load());
  held.release();
  EXPECT_TRUE(core_test::wait_within(durable));
  EXPECT_TRUE(pushed.load());
  EXPECT_NE(read_file(data() / "state.json").find("Jälkeen"), std::string::npos);
}

TEST_F(StateCommitTest, AFailedWriteUndoesItsChangeAndEveryChangeMadeOnTopOfIt) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const std::string before = read_file(data() / "state.json");
  const std::string memory_before = util::dump_compact(core::_serialize_state());

  // Two requests change the meet before the first one's write runs.
  auto first = request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Ensimmäinen"; });
  auto second = request_change([](core::State& s) {
    s.COMPETITORS.insert({"c1", core::Competitor::from_json(seeded_competitor("c1"))});
  });
  std::atomic<bool> pushed{false};
  {
    std::function<void()> push = [&] { pushed = true; };
    ASSERT_TRUE(core::defer_push_until_saved(push));  // queued behind both
  }

  util::AtomicWriteSeams seams;
  seams.before_step = [](util::AtomicWriteStep step, const fs::path& target) {
    if (step == util::AtomicWriteStep::write_chunk) throw std::runtime_error("disk full: " + target.string());
  };
  util::set_atomic_write_seams(seams);
  auto first_done = std::async(std::launch::async, [&] { return core::wait_state_commit(first); });
  auto second_done = std::async(std::launch::async, [&] { return core::wait_state_commit(second); });
  EXPECT_FALSE(core_test::wait_within(first_done));
  EXPECT_FALSE(core_test::wait_within(second_done));
  util::set_atomic_write_seams({});

  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(read_file(data() / "state.json"), before);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(util::dump_compact(core::_serialize_state()), memory_before);
  }
  // The next change starts from the state before both and is written.
  auto third = request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Kolmas"; });
  EXPECT_TRUE(core::wait_state_commit(third));
  const std::string now = read_file(data() / "state.json");
  EXPECT_NE(now.find("Kolmas"), std::string::npos);
  EXPECT_EQ(now.find("\"c1\""), std::string::npos);
}

// A push held for its change (a phone's wake-up) waits for the change's save
// even when made before it, goes out after the write in order, and is
// dropped with a failed write; a change that saves nothing sends it at its end.
TEST_F(StateCommitTest, APushHeldForItsChangeFollowsTheChangesSaveOrIsDroppedWithIt) {
  std::vector<std::string> sent;
  auto held = [&sent](std::string name) {
    std::function<void()> push = [&sent, name] { sent.push_back(name); };
    return push;
  };
  auto change = [&](const std::string& name) {
    return request_change([&](core::State& s) {
      auto early = held(name + ":before");
      ASSERT_TRUE(core::hold_push_until_change_saved(early));
      s.COMPETITION_INFO["name"] = name;
      core::save_state();
      auto late = held(name + ":after");
      ASSERT_TRUE(core::hold_push_until_change_saved(late));
      EXPECT_TRUE(sent.empty());
    });
  };
  util::AtomicWriteSeams seams;
  seams.before_step = [](util::AtomicWriteStep step, const fs::path& target) {
    if (step == util::AtomicWriteStep::write_chunk) throw std::runtime_error("disk full: " + target.string());
  };
  util::set_atomic_write_seams(seams);
  EXPECT_FALSE(core::wait_state_commit(change("Kaatuu")));
  util::set_atomic_write_seams({});
  EXPECT_TRUE(sent.empty());

  EXPECT_TRUE(core::wait_state_commit(change("Pysyy")));
  EXPECT_EQ(sent, (std::vector<std::string>{"Pysyy:before", "Pysyy:after"}));

  // No save at all: the held push goes out when the change ends.
  sent.clear();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::begin_request_state_change();
    core::defer_request_state_saves();
    auto lone = held("lone");
    ASSERT_TRUE(core::hold_push_until_change_saved(lone));
    EXPECT_TRUE(sent.empty());
    core::end_request_state_change();
  }
  EXPECT_EQ(sent, std::vector<std::string>{"lone"});
}

TEST_F(StateCommitTest, BackToBackRequestSavesAreWrittenOnceWithTheNewestText) {
  core::save_state();
  std::atomic<int> state_writes{0};
  util::AtomicWriteSeams seams;
  seams.before_step = [&](util::AtomicWriteStep step, const fs::path& target) {
    if (step == util::AtomicWriteStep::open_temp && target.filename() == "state.json") ++state_writes;
  };
  util::set_atomic_write_seams(seams);
  std::vector<std::shared_ptr<core::StateCommit>> commits;
  for (int i = 0; i < 5; ++i) {
    commits.push_back(request_change([i](core::State& s) { s.COMPETITION_INFO["name"] = "Muutos " + std::to_string(i); }));
  }
  EXPECT_TRUE(core::wait_state_commit(commits.back()));
  for (const auto& commit : commits) EXPECT_TRUE(core::wait_state_commit(commit));
  util::set_atomic_write_seams({});
  EXPECT_EQ(state_writes.load(), 1);
  EXPECT_NE(read_file(data() / "state.json").find("Muutos 4"), std::string::npos);
}

// Each event of the tail is turned into text once; the file still holds the
// tail exactly as memory does after trims, copies and events replaced under
// a known id.
TEST_F(StateCommitTest, TheEventTailIsWrittenAsItStandsAfterTrimsCopiesAndReplacedEvents) {
  auto& tail = core::state().COMPETITION_EVENT_HISTORY;
  for (int i = 0; i < 5; ++i) tail.push_back(json{{"id", "e" + std::to_string(i)}, {"event_type", "x"}, {"n", i}});
  tail.push_back(json{{"event_type", "ilman tunnistetta"}});
  tail.push_back(json::array({1, 2}));
  auto file_matches_memory = [&] {
    EXPECT_EQ(read_file(data() / "state.json"), util::dump_compact(core::_serialize_state()) + "\n");
  };
  core::save_state();
  file_matches_memory();

  tail.erase(tail.begin());                                         // trimmed
  tail[0] = json{{"id", "e1"}, {"event_type", "x"}, {"n", 100}};    // another event under a known id
  tail[1] = json{{"id", "e1"}, {"event_type", "x"}, {"n", 101}};    // and the same id twice
  const core::JsonList copy = tail;
  tail = copy;                                                      // every event a copy
  tail.push_back(json{{"id", "e5"}, {"event_type", "y"}});
  core::save_state();
  file_matches_memory();
  const json written = json::parse(read_file(data() / "state.json"));
  EXPECT_EQ(written["competition_event_history"][0]["n"], 100);
  EXPECT_EQ(written["competition_event_history"][1]["n"], 101);
  core::save_state();  // unchanged: from the kept texts
  file_matches_memory();
}

// The database follows a request's save: a reader after the answer finds it.
TEST_F(StateCommitTest, TheDatabaseFollowsARequestsSaveAndItsReadersFindIt) {
  core::save_state();
  auto first = request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Ensimmäinen"; });
  auto second = request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Peilattu"; });
  core_test::BoundedThread other([&] { EXPECT_TRUE(core::wait_state_commit(first)); });
  EXPECT_TRUE(core::wait_state_commit(second));
  other.join();
  const auto row = core::load_state_snapshot_from_db("state.json");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["competition_info"]["name"], "Peilattu");
}

// A request is answered once its file is on disk, while the database mirror
// is still held; killed right after that answer, the next start finds the
// database behind the file and brings it up to the file.
TEST_F(StateCommitTest, AnAnswerDoesNotWaitForTheMirrorAndAKillBeforeItLosesNothing) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // an answer that waits for the held mirror never comes
    core::set_state_mirror_seam([](std::string_view) {
      for (;;) ::pause();
    });
    const bool durable =
        core::wait_state_commit(request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Vastattu"; }));
    ::_exit(durable ? 0 : 1);  // the kill: right after the answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the answer waited for the mirror";
  ASSERT_NE(read_file(data() / "state.json").find("Vastattu"), std::string::npos);
  auto row = core::load_state_snapshot_from_db("state.json");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["competition_info"]["name"], "Ennen");

  // The next start.
  core::state().reset();
  core::load_state();
  core::catch_up_state_mirror();
  row = core::load_state_snapshot_from_db("state.json");  // waits for the mirror
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["competition_info"]["name"], "Vastattu");
  EXPECT_EQ(util::dump_compact(*row) + "\n", read_file(data() / "state.json"));
}

// What readers kept for older states is let go after a save by the mirror's
// thread, with no lock held: the request's answer does not wait for it.
TEST_F(StateCommitTest, KeptValuesOfOlderStatesGoAfterTheAnswerOnAnotherThreadWithoutTheStateLock) {
  struct Tidy {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    int runs = 0;
    bool state_lock_free = false;
  };
  static Tidy tidy;  // the release stays registered for the rest of the run
  static std::once_flag registered;
  std::call_once(registered, [] {
    core::on_release_stale_read_models([] {
      const bool free = core::STATE_IO_LOCK.try_lock();
      if (free) core::STATE_IO_LOCK.unlock();
      std::unique_lock lock(tidy.lock);
      tidy.state_lock_free = free;
      ++tidy.runs;
      tidy.changed.notify_all();
      if (!tidy.changed.wait_for(lock, core_test::kWaitLimit, [] { return !tidy.hold; })) {
        core_test::give_up_waiting("the tidying the test holds", core_test::kWaitLimit);
      }
    });
  });
  core::save_state();
  {
    std::lock_guard lock(tidy.lock);
    tidy.hold = true;
    tidy.runs = 0;
  }
  auto let_go = [] {
    std::lock_guard lock(tidy.lock);
    tidy.hold = false;
    tidy.changed.notify_all();
  };
  auto answered = std::async(std::launch::async, [] {
    return core::wait_state_commit(request_change([](core::State& s) { s.COMPETITION_INFO["name"] = "Siivottu"; }));
  });
  std::unique_lock lock(tidy.lock);
  const bool ran = tidy.changed.wait_for(lock, std::chrono::seconds(20), [] { return tidy.runs > 0; });
  lock.unlock();
  const bool answered_while_held = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  let_go();
  ASSERT_TRUE(ran) << "nothing was let go after the save";
  EXPECT_TRUE(answered_while_held) << "the answer waited for the tidying after it";
  EXPECT_TRUE(core_test::wait_within(answered));
  lock.lock();
  EXPECT_TRUE(tidy.state_lock_free);
}

// A caller that acts on the file right after its save (a new competition, a
// deleted picture) writes it at once, with the request's earlier save in it;
// nothing older is written after it, and a failed write throws with the
// request's change undone.
TEST_F(StateCommitTest, ASynchronousSaveInsideARequestWritesAtOnceAndCarriesItsEarlierSave) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const std::string before = read_file(data() / "state.json");
  const std::string memory_before = util::dump_compact(core::_serialize_state());

  for (const bool fail : {true, false}) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::begin_request_state_change();
    core::defer_request_state_saves();  // as the pipeline does
    core::state().COMPETITION_INFO["name"] = "Ensimmäinen";
    core::save_state();  // kept with the request
    EXPECT_EQ(read_file(data() / "state.json"), before);
    core::state().COMPETITION_INFO["venue"] = "Toinen";
    util::AtomicWriteSeams seams;
    if (fail) {
      seams.before_step = [](util::AtomicWriteStep step, const fs::path&) {
        if (step == util::AtomicWriteStep::write_chunk) throw std::runtime_error("disk full");
      };
    }
    util::set_atomic_write_seams(seams);
    {
      core::SynchronousSaveScope write_now;
      if (fail) {
        EXPECT_THROW(core::save_state(), core::StateSaveError);
      } else {
        core::save_state();
      }
    }
    util::set_atomic_write_seams({});
    if (fail) {
      EXPECT_EQ(read_file(data() / "state.json"), before);
      EXPECT_EQ(util::dump_compact(core::_serialize_state()), memory_before);
    } else {
      const std::string now = read_file(data() / "state.json");
      EXPECT_NE(now.find("Ensimmäinen"), std::string::npos);
      EXPECT_NE(now.find("Toinen"), std::string::npos);
    }
    EXPECT_FALSE(core::take_request_state_commit());  // nothing left to write
    core::end_request_state_change();
  }
}

// A request's commit (and a timer's, through a StateCommitScope) in a child
// that ends itself before its N-th write step.
TEST_F(StateCommitTest, ACrashAtAnyWriteOfARequestsCommitLeavesTheStateBeforeOrAfterIt) {
  core::State& s = core::state();
  for (int i = 0; i < 20; ++i) {
    s.COMPETITORS.insert({"c" + std::to_string(i), core::Competitor::from_json(seeded_competitor("c" + std::to_string(i)))});
  }
  s.COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const std::string before = read_file(data() / "state.json");
  auto change = [](core::State& st) {
    for (auto it = st.COMPETITORS.begin(); it != st.COMPETITORS.end(); ++it) it.value().body_weight = 70.5;
    st.COMPETITION_INFO["name"] = "Jälkeen";
  };
  bool outside_request = false;
  auto commit_in_child = [&](int crash_at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int steps = 0;
      util::AtomicWriteSeams seams;
      seams.before_step = [&](util::AtomicWriteStep, const fs::path&) {
        if (++steps == crash_at) ::_exit(0);
      };
      util::set_atomic_write_seams(seams);
      bool durable = true;
      if (outside_request) {
        try {
          core::StateCommitScope timer;
          change(core::state());
          core::save_state();
          timer.commit();
        } catch (const core::StateSaveError&) {
          durable = false;
        }
      } else {
        durable = core::wait_state_commit(request_change(change));
      }
      ::_exit(durable ? 100 + std::min(steps, 100) : 99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (const bool timer : {false, true}) {
    SCOPED_TRACE(timer ? "a timer's commit" : "a request's commit");
    outside_request = timer;
    write_file(data() / "state.json", before);
    const int full = commit_in_child(0) - 100;
    ASSERT_GE(full, 5);
    std::string after;
    for (int crash_at = 1; crash_at <= full + 1; ++crash_at) {
      SCOPED_TRACE("crash before step " + std::to_string(crash_at));
      write_file(data() / "state.json", before);
      commit_in_child(crash_at);
      const std::string on_disk = read_file(data() / "state.json");
      if (on_disk != before) {
        EXPECT_NE(on_disk.find("Jälkeen"), std::string::npos);
        if (after.empty()) after = on_disk;
        EXPECT_EQ(on_disk, after);
      }
    }
    EXPECT_FALSE(after.empty());  // the last runs finished the write
  }
}

// Work outside a request (a timer, a Socket.IO event) committed through a
// StateCommitScope: the lock is free while its file is written, its pushes
// (also one made before its save) go out after the write and in order, and
// commit() returns with the file on disk.
TEST_F(StateCommitTest, ACommitScopeWritesWithTheLockGivenUpAndPushesAfterTheWrite) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  const std::string before = read_file(data() / "state.json");

  std::mutex pushed_mutex;
  std::vector<std::string> pushed;
  auto push = [&](std::string name) {
    std::function<void()> send = [&, name] {
      std::lock_guard lock(pushed_mutex);
      pushed.push_back(name);
    };
    if (!core::defer_push_until_saved(send)) send();
  };
  auto pushes = [&] {
    std::lock_guard lock(pushed_mutex);
    return pushed;
  };

  HeldStateWrite held;
  core_test::BoundedThread timer([&] {
    core::StateCommitScope change;
    EXPECT_TRUE(change.owns_change());
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      push("ennen tallennusta");
      core::state().COMPETITION_INFO["name"] = "Ajastin";
      core::save_state();
      push("tallennuksen jälkeen");
    }
    change.commit();
    EXPECT_NE(read_file(data() / "state.json").find("Ajastin"), std::string::npos);
  });
  held.wait_writing();
  // A reader gets the lock and sees memory; the disk and the pages wait.
  ASSERT_TRUE(core::STATE_IO_LOCK.try_lock());
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Ajastin");
  core::STATE_IO_LOCK.unlock();
  EXPECT_EQ(read_file(data() / "state.json"), before);
  EXPECT_TRUE(pushes().empty());
  held.release();
  timer.join();
  EXPECT_EQ(pushes(), (std::vector<std::string>{"ennen tallennusta", "tallennuksen jälkeen"}));
  const auto row = core::load_state_snapshot_from_db("state.json");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["competition_info"]["name"], "Ajastin");
}

TEST_F(StateCommitTest, AFailedWriteOfACommitScopeUndoesItsChangePushesNothingAndThrows) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::state().CURRENT_COUNTDOWN_TOKEN = "kello";
  core::save_state();
  const std::string before = read_file(data() / "state.json");
  const std::string memory_before = util::dump_compact(core::_serialize_state());

  std::atomic<int> pushed{0};
  throw_on_state_writes();
  {
    core::StateCommitScope change;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      std::function<void()> early = [&] { ++pushed; };
      ASSERT_TRUE(core::defer_push_until_saved(early));  // held by the scope
      core::state().CURRENT_COUNTDOWN_TOKEN.reset();
      core::state().COMPETITION_INFO["name"] = "Ajastin";
      core::save_state();  // kept: does not throw yet
      std::function<void()> late = [&] { ++pushed; };
      ASSERT_TRUE(core::defer_push_until_saved(late));
    }
    EXPECT_THROW(change.commit(), core::StateSaveError);
  }
  util::set_atomic_write_seams({});
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(read_file(data() / "state.json"), before);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(util::dump_compact(core::_serialize_state()), memory_before);
  EXPECT_EQ(core::state().CURRENT_COUNTDOWN_TOKEN, "kello");
}

// Inside a request (or another scope) the scope is that change's: the save
// stays with the request and is written at its commit.
TEST_F(StateCommitTest, ACommitScopeInsideARequestLeavesTheSaveToTheRequest) {
  core::save_state();
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::begin_request_state_change();
  core::defer_request_state_saves();
  {
    core::StateCommitScope nested;
    EXPECT_FALSE(nested.owns_change());
    core::state().COMPETITION_INFO["name"] = "Pyyntö";
    core::save_state();
    nested.commit();
  }
  EXPECT_EQ(read_file(data() / "state.json").find("Pyyntö"), std::string::npos);
  auto commit = core::take_request_state_commit();
  ASSERT_TRUE(commit);
  core::end_request_state_change();
  core::STATE_IO_LOCK.unlock();
  EXPECT_TRUE(core::wait_state_commit(commit));
  core::STATE_IO_LOCK.lock();
  EXPECT_NE(read_file(data() / "state.json").find("Pyyntö"), std::string::npos);
}

}  // namespace core_store_state_commit_test
}  // namespace persistence_test
