// The document store: validation on every read, the file lock shared with
// other processes, atomic rewrites and the remembered bench settings.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "strength_bench/bench_fixture.hpp"
#include "strength_bench/bench_server_fixture.hpp"
#include "strength_bench/strength_bench.hpp"

namespace bench_test {
namespace strength_bench_store_test {

using strength_bench::StrengthBenchStore;

// Revision and competition are copied from the document passed in, so a command is always
// addressed to the state the caller holds. Passing an older document would send an outdated
// revision, and a document without either field makes at() throw before anything reaches the
// store.
Json envelope(const Json& document, const std::string& command, const Json& payload) {
  return Json{{"command", command}, {"revision", document.at("revision")}, {"competition_id", document.at("active_id")},
              {"payload", payload}};
}

// The bench settings are left out on purpose of this payload, so a test can tell a field that was
// not sent from one sent as null.
Json athlete(const std::string& name, int lot) {
  return Json{{"name", name}, {"gender", "M"}, {"birth_year", 1980}, {"bodyweight", "90"}, {"age_class", "open"},
              {"lot", lot}, {"club", "Penkkiseura"}};
}

// Catches BenchError alone. An exception of another type escapes and fails the test, so comparing
// the code also proves that the refusal was a proper one.
std::string code_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const strength_bench::BenchError& error) {
    return error.code();
  }
  return "accepted";
}

TEST(BenchStore, ReadsValidateAndWritesReplaceTheWholeFile) {
  core_test::TempDir dir;
  StrengthBenchStore store(dir.path());
  // Reading an empty folder yields the empty workspace without creating the document. It does
  // leave the lock file behind, which holds a single NUL byte.
  EXPECT_EQ(store.read(), strength_bench::empty_workspace());
  EXPECT_FALSE(std::filesystem::exists(store.path));
  EXPECT_EQ(core_test::read_file(store.lock_path), std::string(1, '\0'));

  // The name holds a non-ASCII letter so that the escaping in the file can be checked below.
  Json document = store.mutate(envelope(store.read(), "create",
                                        {{"name", "Kisa Ä"}, {"date", "2026-05-16"}, {"discipline", "reps"},
                                         {"pilot_acknowledged", true}}),
                               kSecretary, 1000);
  const std::string text = core_test::read_file(store.path);
  // An indent of -1 gives one line without spaces, and the last argument escapes non-ASCII
  // characters. The file must match this form byte for byte.
  EXPECT_EQ(text, document.dump(-1, ' ', true));
  EXPECT_NE(text.find("Kisa \\u00c4"), std::string::npos);  // compact ASCII
  EXPECT_EQ(store.read(), document);
  // Looks for temporary files left beside the document once the write has finished.
  for (const auto& entry : std::filesystem::directory_iterator(store.directory)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
  }

  // A refused command writes nothing.
  EXPECT_EQ(code_of([&] { store.mutate(envelope(document, "athlete_add", {{"lot", 1}}), kSecretary, 2000); }), "invalid");
  EXPECT_EQ(core_test::read_file(store.path), text);
  // The command is a number here. It has to end as a BenchError and not as a type error from the
  // JSON library, which code_of would let through.
  EXPECT_EQ(code_of([&] { store.mutate(Json{{"command", 1}, {"revision", 1}, {"competition_id", nullptr}, {"payload", {}}}, kSecretary); }),
            "invalid");

  // An idempotent replay writes the same bytes again.
  document = store.mutate(envelope(document, "athlete_add", athlete("Eka Nostaja", 1)), kSecretary, 3000);
  document = store.mutate(envelope(document, "ready", {{"confirm", true}}), kSecretary, 4000);
  document = store.mutate(envelope(document, "start", {{"confirm", true}}), kSecretary, 5000);
  // One payload object serves both the first request and the replay, so call_id and request_id are
  // identical in the two.
  const Json start{{"call_id", document.at("competitions").at(document.at("active_id").get<std::string>()).at("active").at("call_id")},
                   {"request_id", "judge-request-000001"}};
  document = store.mutate(envelope(document, "top_pause_start", start), kSecretary, 6000);
  const std::string applied = core_test::read_file(store.path);
  const auto written_before = std::filesystem::last_write_time(store.path);
  Json replay = envelope(document, "top_pause_start", start);
  // A retry carries the revision its sender knew before the change, which is one below the
  // document's present one. Without the known request_id that would be a stale command.
  replay["revision"] = document.at("revision").get<int>() - 1;
  // The replay comes at 7000 but must return the document made at 6000, so a repeated start does
  // not restart the pause.
  EXPECT_EQ(store.mutate(replay, kSecretary, 7000), document);
  EXPECT_EQ(core_test::read_file(store.path), applied);
  // Equal times pass as well, since two writes can fall within one tick of the file system's
  // clock. The comparison of the bytes is the stricter check.
  EXPECT_GE(std::filesystem::last_write_time(store.path), written_before);
}

TEST(BenchStore, AnInvalidFileIsRefusedAndKept) {
  core_test::TempDir dir;
  StrengthBenchStore store(dir.path());
  Bench bench;
  bench.create("max");
  bench.add("Eka Nostaja", 1, "80", "100");
  Json broken_revision = bench.doc;  // revision 5 with 4 audit entries
  // Creating and adding left two audit entries. Two copies of the last one make four, which then
  // disagree with the revision set below.
  broken_revision["audit"].push_back(broken_revision["audit"].back());
  broken_revision["audit"].push_back(broken_revision["audit"].back());
  broken_revision["revision"] = 5;
  Json no_athletes = bench.doc;
  no_athletes["competitions"][bench.active_id()].erase("athletes");
  // Weights are sent as strings such as "80"; here the stored one becomes a JSON number.
  Json bad_weight = bench.doc;
  bad_weight["competitions"][bench.active_id()]["athletes"][0]["bodyweight"] = 80.5;
  Json orphan = bench.doc;
  orphan["competitions"][bench.active_id()]["event_id"] = bench.active_id();
  // The first four texts parse as JSON but break a rule of the document. The others are a cut-off
  // object, an array at the top level and a byte that cannot occur in UTF-8. All seven must end in
  // the same error.
  for (const std::string& text : {broken_revision.dump(), no_athletes.dump(), bad_weight.dump(), orphan.dump(),
                                  std::string("{\"schema\":1,"), std::string("[]"), std::string("\xff")}) {
    core_test::write_file(store.path, text);
    try {
      store.read();
      ADD_FAILURE() << text;
    } catch (const strength_bench::BenchError& error) {
      EXPECT_EQ(error.code(), "storage_invalid");
      EXPECT_EQ(error.status(), 503);
      EXPECT_EQ(error.message(), strength_bench::STORAGE_INVALID_MESSAGE);
    }
    // A command reads the document before it changes it, so it meets the same refusal and cannot
    // replace the damaged file with a fresh one.
    EXPECT_EQ(code_of([&] { store.mutate(envelope(bench.doc, "organizer_update", {{"organizer", "x"}}), kSecretary); }),
              "storage_invalid");
    EXPECT_EQ(core_test::read_file(store.path), text);
  }
}

TEST(BenchStore, AnotherProcessHoldingTheLockMakesItBusy) {
  core_test::TempDir dir;
  StrengthBenchStore store(dir.path());
  store.read();  // makes the folder and the lock file
  // The child reports on the first pipe that it has the lock, and waits on the second until the
  // parent lets it go. No sleep is needed to get the order right.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so neither the TempDir destructor nor the test runner's
  // cleanup runs a second time in the copied process.
  if (child == 0) {
    // Opened without O_CREAT, so the file must exist by now. If opening fails, flock fails on the
    // bad descriptor and the parent reads 'n'.
    const int fd = ::open(store.lock_path.c_str(), O_RDWR);
    char byte = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &byte, 1);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const auto started = std::chrono::steady_clock::now();
  try {
    store.mutate(envelope(strength_bench::empty_workspace(), "create",
                          {{"name", "Kisa"}, {"date", "2026-05-16"}, {"discipline", "max"}, {"pilot_acknowledged", true}}),
                 kSecretary);
    ADD_FAILURE();
  } catch (const strength_bench::BenchError& error) {
    EXPECT_EQ(error.code(), "busy");
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.message(), "Pilot workspace is busy. Retry after reloading.");
  }
  // The command has to wait for the lock for nearly five seconds before it gives up; an immediate
  // refusal would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  (void)::write(release[1], "x", 1);
  // Once the child has been reaped its descriptor is closed and the lock with it, so the read
  // below can succeed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(core_test::read_file(store.lock_path), std::string(1, '\0'));
  EXPECT_FALSE(std::filesystem::exists(store.path));
  EXPECT_EQ(store.read().at("revision"), 0);  // free again
}

TEST(BenchStore, NewAthletesGetTheRememberedBenchSettings) {
  core_test::TempDir dir;
  StrengthBenchStore store(dir.path());
  const Json create{{"name", "Kisa"}, {"date", "2026-05-16"}, {"discipline", "reps"}, {"pilot_acknowledged", true}};
  Json document = store.mutate(envelope(store.read(), "create", create), kSecretary, 1000);
  Json first = athlete("Eka Nostaja", 1);
  first["bench_rack"] = 7;
  first["bench_handoff"] = true;
  document = store.mutate(envelope(document, "athlete_add", first), kSecretary, 2000);
  document = store.mutate(envelope(document, "create", create), kSecretary, 3000);
  // The name differs from the first one by a double space and a small letter, yet must be taken
  // for the same person. Lot 1 is free again because the second create opened a new competition.
  document = store.mutate(envelope(document, "athlete_add", athlete("Eka  nostaja", 1)), kSecretary, 4000);
  const Json& remembered = strength_bench::selected(document)->at("athletes").at(0);
  EXPECT_EQ(remembered.at("bench_rack"), 7);
  EXPECT_EQ(remembered.at("bench_handoff"), true);
  EXPECT_EQ(document.at("audit").back().at("payload").at("bench_rack"), 7);  // the audit keeps what was applied
  // A field sent as null counts as an answer: the rack stays empty and the remembered 7 is not
  // filled in.
  Json cleared = athlete("Eka Nostaja", 2);
  cleared["bench_rack"] = nullptr;
  document = store.mutate(envelope(document, "athlete_add", cleared), kSecretary, 5000);
  EXPECT_EQ(strength_bench::selected(document)->at("athletes").at(1).at("bench_rack"), nullptr);
}

}  // namespace strength_bench_store_test
}  // namespace bench_test
