// Writing the saves outside STATE_IO_LOCK, in their order, merged when they
// come back to back; pushes follow the save they were made after.
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/store/state_store_parts.hpp"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/store/checkpoints.hpp"
#include "core/store/snapshot_db.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"

namespace core {

class StateCommit {
 public:
  enum class Outcome { pending, durable, failed };
  Outcome outcome = Outcome::pending;  // guarded by the queue's mutex
};

namespace state_store {
namespace {

struct Entry {
  std::shared_ptr<StateCommit> ticket;
  std::optional<SaveJob> job;  // none: pushes only
  std::vector<std::function<void()>> pushes;
  std::shared_ptr<const ChangeMark> mark;
};

// The queue of saves not yet on disk. One thread at a time writes (the
// `writing` flag); it is always a thread that waits for one of the saves,
// so no thread of its own is needed. A failed write stops the queue until a
// holder of STATE_IO_LOCK has put memory back.
struct CommitQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> entries;
  bool writing = false;
  bool rollback_pending = false;
  std::string failure;
  std::exception_ptr failure_error;  // the last failed write's own error
  // Written by the writer only.
  std::shared_ptr<const std::string> written_text;
  std::optional<FileIdentity> written_identity;
};

// Never destroyed: the mirror's thread waits on it until the process ends.
CommitQueue& queue() {
  static auto* instance = new CommitQueue;
  return *instance;
}

// The save of the request (or StateCommitScope) that runs on this thread,
// not yet queued.
struct RequestStash {
  bool deferred = false;  // the pipeline writes this request's saves after it
  // A StateCommitScope's change: every push is held, also one made before
  // its first save (a failed write then sends none of them).
  bool hold_pushes = false;
  std::optional<SaveJob> job;
  std::vector<std::function<void()>> pushes;
  bool failed = false;
};
thread_local RequestStash t_stash;
// Depth of SynchronousSaveScope on this thread.
thread_local int t_synchronous_saves = 0;

void run_pushes(std::vector<std::function<void()>>& pushes) {
  for (auto& push : pushes) {
    try {
      push();
    } catch (const std::exception& e) {
      log_line(std::string("A push after a save failed: ") + e.what());
    }
  }
}

// ---- the database mirror and the automatic checkpoints --------------------------
//
// Both follow the state file once its save is durable, on a thread of their
// own: the saves are answered as soon as their file is on disk, and neither
// the next file write nor the readers wait for the database. Only texts
// already written to their file are queued, so the mirror may lag the file
// but never runs ahead of it; back-to-back texts of one file are merged (the
// newest wins). One thread at a time drains the queue, in order: the mirror's
// own, or a reader of the database that waits for it (wait_state_mirror).
// What a crash leaves unmirrored the next load catches up from the file.

struct MirrorJob {
  fs::path file;
  std::shared_ptr<const std::string> text;
  std::optional<double> checkpoint_at;
  // Written only over a row that holds another text (a start catching up).
  bool catch_up = false;
};

struct MirrorQueue {
  std::deque<MirrorJob> jobs;  // guarded by the commit queue's mutex
  bool busy = false;
  std::condition_variable wake;  // the mirror's thread waits on it
  bool tidy = false;             // saves were written since the last tidy_after_saves
  pid_t worker_pid = 0;          // the process whose thread runs; a forked child starts its own
  // Used by the draining thread only.
  std::map<std::string, double> checkpoint_times;  // resolved state file -> wall-clock seconds
};

std::mutex g_mirror_seam_lock;
std::function<void(std::string_view)> g_mirror_seam;  // guarded by g_mirror_seam_lock

// Never destroyed, as the commit queue.
MirrorQueue& mirror_queue() {
  static auto* instance = new MirrorQueue;
  return *instance;
}

// Set while this thread writes the mirror (the database's own readers then
// do not wait for themselves).
thread_local bool t_mirroring = false;

void automatic_checkpoint(MirrorQueue& m, const MirrorJob& job) {
  if (!job.checkpoint_at) return;
  try {
    const double now = *job.checkpoint_at;
    const std::string key = job.file.string();
    auto last = m.checkpoint_times.find(key);
    const double last_time = last == m.checkpoint_times.end() ? 0.0 : last->second;
    if (!(now < last_time || now - last_time >= AUTOMATIC_CHECKPOINT_INTERVAL_SECONDS)) return;
    // From the text already written: no second serialisation of the state.
    const json state_object = util::parse_json_text(*job.text);
    Checkpoints(checkpoint_db_file())
        .create(job.file.filename().string(), state_object, "Automaattinen palautuspiste", "", true, now);
    m.checkpoint_times[key] = now;
  } catch (const std::exception& e) {
    log_line(std::string("Competition checkpoint could not be saved: ") + e.what());
  }
}

void write_mirror(MirrorQueue& m, const MirrorJob& job) {
  {
    std::function<void(std::string_view)> seam;
    {
      std::lock_guard lock(g_mirror_seam_lock);
      seam = g_mirror_seam;
    }
    if (seam) seam(job.file.filename().string());
  }
  // The file is already written: a database failure must not turn the save
  // into an error.
  try {
    // A database file deleted under the open connection: close it first, so
    // its log goes with it and never meets the new file.
    if (!fs::exists(paths().STATE_DB_FILE)) close_state_mirror_connection();
    init_state_db();
    const std::string filename = job.file.filename().string();
    // A catch-up brings a row that is behind to the file; a file the
    // database has no row of yet waits for its next save.
    if (!job.catch_up || state_snapshot_row_holds(filename, *job.text) == false) {
      save_state_snapshot_text_to_db(filename, *job.text);
    }
  } catch (const std::exception& e) {
    log_line(std::string("State snapshot could not be mirrored to the database: ") + e.what());
    append_runtime_error_log(std::current_exception());
  }
  automatic_checkpoint(m, job);
}

// Holding the commit queue's mutex.
void queue_mirror(MirrorJob job) {
  MirrorQueue& m = mirror_queue();
  if (!m.jobs.empty() && m.jobs.back().file == job.file) {
    MirrorJob& last = m.jobs.back();
    last.text = std::move(job.text);
    last.catch_up = last.catch_up && job.catch_up;
    if (job.checkpoint_at) last.checkpoint_at = job.checkpoint_at;
  } else {
    m.jobs.push_back(std::move(job));
  }
}

// Writes the queued mirror jobs unless another thread already does;
// `lock` (the commit queue's) is held on entry and exit.
void drain_mirror(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) {
  MirrorQueue& m = mirror_queue();
  if (m.busy) return;
  m.busy = true;
  t_mirroring = true;
  while (!m.jobs.empty()) {
    MirrorJob job = std::move(m.jobs.front());
    m.jobs.pop_front();
    lock.unlock();
    write_mirror(m, job);
    job = MirrorJob{};  // the text is freed outside the lock
    lock.lock();
  }
  t_mirroring = false;
  m.busy = false;
  changed.notify_all();
}

// After saves: what readers kept for the states before goes now rather than
// with the first reader of the new one, and freed memory goes back to the
// system now and then (the state text of a large meet is megabytes). Both
// take milliseconds: run where no answer waits and no lock is held.
void tidy_after_saves() {
  release_stale_read_models();
  util::trim_free_memory_now_and_then(1.0);
}

void mirror_thread() {
  CommitQueue& q = queue();
  MirrorQueue& m = mirror_queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    m.wake.wait(lock, [&] { return (!m.jobs.empty() || m.tidy) && !m.busy; });
    drain_mirror(q.changed, lock);
    if (m.tidy) {
      m.tidy = false;
      lock.unlock();
      tidy_after_saves();
      lock.lock();
    }
  }
}

// A forked child (a test's crash run) has none of its parent's threads: the
// fork waits until no other thread holds the queue, and the child forgets a
// drain its parent's mirror thread had under way and starts its own thread.
void register_mirror_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { queue().mutex.lock(); }, [] { queue().mutex.unlock(); },
                     [] {
                       mirror_queue().busy = false;
                       queue().mutex.unlock();
                     });
  });
}

// Holding the commit queue's mutex: hands the queued jobs to the mirror's
// thread, started on first use; false when no thread can be had (the caller
// then drains them itself).
bool wake_mirror_thread() {
  MirrorQueue& m = mirror_queue();
  if (m.worker_pid != ::getpid()) {
    register_mirror_fork_handlers();
    try {
      std::thread(mirror_thread).detach();
    } catch (const std::system_error& e) {
      log_line(std::string("The database mirror has no thread of its own: ") + e.what());
      return false;
    }
    m.worker_pid = ::getpid();
  }
  m.wake.notify_one();
  return true;
}

// Writes the queue out while it holds work; `lock` is held on entry and exit.
void drive(CommitQueue& q, std::unique_lock<std::mutex>& lock) {
  while (!q.entries.empty() && !q.rollback_pending) {
    const std::size_t count = q.entries.size();
    std::optional<SaveJob> job;
    std::optional<std::pair<fs::path, std::string>> award;
    std::optional<double> checkpoint_at;
    for (std::size_t i = 0; i < count; ++i) {
      const Entry& entry = q.entries[i];
      if (!entry.job) continue;
      job = *entry.job;
      if (entry.job->award) award = entry.job->award;
      if (entry.job->checkpoint_at) checkpoint_at = entry.job->checkpoint_at;
    }
    lock.unlock();
    std::exception_ptr failure;
    if (job) {
      job->award = std::move(award);
      job->checkpoint_at = checkpoint_at;
      try {
        std::string content;
        content.reserve(job->text->size() + 1);
        content += *job->text;
        content.push_back('\n');
        util::atomic_write_text(job->file, content, util::FileAccess::owner_only);
        content = std::string();
        // The side file follows only when the state file is written, so it
        // never runs ahead of it.
        if (job->award) util::atomic_write_text(job->award->first, job->award->second, util::FileAccess::owner_only);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        q.written_text = job->text;
        q.written_identity = file_identity(job->file);
        if (job->mirror) {
          std::lock_guard relock(q.mutex);
          queue_mirror(MirrorJob{job->file, job->text, job->checkpoint_at});
        }
      }
    }
    lock.lock();
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        q.failure = e.what();
      } catch (...) {
        q.failure = "unknown error";
      }
      q.failure_error = failure;
      log_line("State could not be saved: " + q.failure);
      q.rollback_pending = true;
      q.changed.notify_all();
      return;
    }
    // Durable: the saves may be answered or acknowledged from here on.
    publish_read_model_changes();
    std::vector<std::function<void()>> pushes;
    std::vector<std::shared_ptr<StateCommit>> done;
    for (std::size_t i = 0; i < count; ++i) {
      Entry& entry = q.entries.front();
      done.push_back(std::move(entry.ticket));
      for (auto& push : entry.pushes) pushes.push_back(std::move(push));
      q.entries.pop_front();
    }
    if (!pushes.empty()) {
      // Still the only writer: nobody sends pushes of later saves meanwhile.
      // The saves count as done only once their pushes are out.
      lock.unlock();
      run_pushes(pushes);
      lock.lock();
    }
    for (auto& ticket : done) ticket->outcome = StateCommit::Outcome::durable;
    q.changed.notify_all();
  }
}

// Holding STATE_IO_LOCK: after a failed write, every queued save is built on
// it, so all of them fail; memory goes back to the first one's restore point.
void roll_back(CommitQueue& q) {
  std::shared_ptr<const ChangeMark> mark;
  {
    std::lock_guard lock(q.mutex);
    if (!q.rollback_pending) return;
    for (auto& entry : q.entries) {
      entry.ticket->outcome = StateCommit::Outcome::failed;
      if (!mark && entry.mark) mark = entry.mark;
    }
    q.entries.clear();
  }
  if (mark) {
    // The rows put back must not be overwritten by older ones still queued.
    wait_state_mirror();
    ChangeMark copy = *mark;
    restore_failed_change(copy);
  }
  std::lock_guard lock(q.mutex);
  q.rollback_pending = false;
  q.changed.notify_all();
}

bool wait(CommitQueue& q, const std::shared_ptr<StateCommit>& ticket, bool holding_state_lock) {
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (ticket->outcome != StateCommit::Outcome::pending) return ticket->outcome == StateCommit::Outcome::durable;
    if (q.rollback_pending) {
      if (holding_state_lock) {
        lock.unlock();
        roll_back(q);
        lock.lock();
      } else {
        q.changed.wait(lock);
      }
      continue;
    }
    if (q.writing) {
      q.changed.wait(lock);
      continue;
    }
    q.writing = true;
    drive(q, lock);
    q.writing = false;
    q.changed.notify_all();
    // The saves are answered; the database follows on its own thread, which
    // then tidies up after them. Without that thread this one does both,
    // unless it holds STATE_IO_LOCK (a timer's save, whose push comes only
    // after it): the next reader then frees what was kept.
    MirrorQueue& m = mirror_queue();
    m.tidy = true;
    if (!wake_mirror_thread()) {
      drain_mirror(q.changed, lock);
      if (!holding_state_lock) {
        m.tidy = false;
        lock.unlock();
        tidy_after_saves();
        lock.lock();
      }
    }
    if (q.rollback_pending && !holding_state_lock) {
      // This thread's write failed: it puts memory back itself.
      lock.unlock();
      {
        std::lock_guard state_lock(STATE_IO_LOCK);
        roll_back(q);
      }
      lock.lock();
    }
  }
}

std::shared_ptr<StateCommit> enqueue(CommitQueue& q, std::optional<SaveJob> job,
                                     std::vector<std::function<void()>> pushes,
                                     std::shared_ptr<const ChangeMark> mark) {
  auto ticket = std::make_shared<StateCommit>();
  std::lock_guard lock(q.mutex);
  q.entries.push_back(Entry{ticket, std::move(job), std::move(pushes), std::move(mark)});
  return ticket;
}

void merge_into(SaveJob& into, SaveJob&& job) {
  auto award = std::move(into.award);
  const auto checkpoint_at = into.checkpoint_at;
  into = std::move(job);
  if (!into.award) into.award = std::move(award);
  if (!into.checkpoint_at) into.checkpoint_at = checkpoint_at;
}

}  // namespace

void commit_save_now(SaveJob job, const ChangeMark& mark) {
  CommitQueue& q = queue();
  // An earlier save of this request not yet queued: the newer text carries
  // it, and its pushes go out after this write (never an older text after).
  std::vector<std::function<void()>> pushes;
  if (t_stash.job) {
    merge_into(*t_stash.job, std::move(job));
    job = std::move(*t_stash.job);
    t_stash.job.reset();
  }
  // Pushes held so far (behind an earlier save, or by a commit scope) were
  // made before this save: they go out after it.
  pushes = std::move(t_stash.pushes);
  t_stash.pushes.clear();
  auto ticket = enqueue(q, std::move(job), std::move(pushes), std::make_shared<const ChangeMark>(mark));
  if (wait(q, ticket, /*holding_state_lock=*/true)) {
    // Outside a request the database follows before save_state returns, as
    // callers that read it next expect.
    wait_state_mirror();
    return;
  }
  std::exception_ptr error;
  std::string cause;
  {
    std::lock_guard lock(q.mutex);
    error = q.failure_error;
    cause = q.failure;
  }
  // Without a restore point nothing was put back: the disk's own error goes on.
  if (!mark.point.text && error) std::rethrow_exception(error);
  throw StateSaveError(cause);
}

bool stash_request_save(SaveJob job) {
  if (!t_stash.deferred || t_synchronous_saves > 0 || request_change_mark() == nullptr) return false;
  if (t_stash.job) {
    merge_into(*t_stash.job, std::move(job));
  } else {
    t_stash.job = std::move(job);
  }
  return true;
}

bool committed_identity(const std::shared_ptr<const std::string>& text, std::optional<FileIdentity>& identity) {
  CommitQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!q.entries.empty() || q.writing) return false;
  if (text && q.written_text == text) identity = q.written_identity;
  return true;
}

bool request_save_stashed() { return t_stash.job.has_value(); }

void reset_request_state_commit() { t_stash = RequestStash{}; }

}  // namespace state_store

using namespace state_store;

void wait_state_mirror() {
  if (t_mirroring) return;
  CommitQueue& q = queue();
  MirrorQueue& m = mirror_queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (m.jobs.empty() && !m.busy) return;
    if (m.busy) {
      q.changed.wait(lock);
    } else {
      drain_mirror(q.changed, lock);
    }
  }
}

void set_state_mirror_seam(std::function<void(std::string_view filename)> seam) {
  std::lock_guard lock(g_mirror_seam_lock);
  g_mirror_seam = std::move(seam);
}

void catch_up_state_mirror() {
  if (fast_live_save_enabled()) return;
  std::shared_ptr<const std::string> text;
  fs::path file;
  {
    std::lock_guard state_lock(STATE_IO_LOCK);
    text = last_good().text;
    file = last_good().file;
  }
  if (!text || file.empty()) return;
  CommitQueue& q = queue();
  std::unique_lock lock(q.mutex);
  queue_mirror(MirrorJob{file, std::move(text), std::nullopt, true});
  if (!wake_mirror_thread()) drain_mirror(q.changed, lock);
}

void defer_request_state_saves() {
  if (request_change_mark() != nullptr) t_stash.deferred = true;
}

void hold_change_pushes_until_saved() {
  if (t_stash.deferred) t_stash.hold_pushes = true;
}

SynchronousSaveScope::SynchronousSaveScope() { ++t_synchronous_saves; }
SynchronousSaveScope::~SynchronousSaveScope() { --t_synchronous_saves; }

std::shared_ptr<StateCommit> take_request_state_commit() {
  if (!t_stash.job) {
    // A request keeps pushes only behind a save (or held for its change); a
    // commit scope's pushes made without one still follow every save queued
    // before them.
    if (!t_stash.pushes.empty()) {
      auto ticket = enqueue(queue(), std::nullopt, std::move(t_stash.pushes), nullptr);
      t_stash.pushes.clear();
      return ticket;
    }
    t_stash.pushes.clear();
    return nullptr;
  }
  const ChangeMark* mark = request_change_mark();
  auto ticket = enqueue(queue(), std::move(t_stash.job), std::move(t_stash.pushes),
                        mark ? std::make_shared<const ChangeMark>(*mark) : nullptr);
  t_stash.job.reset();
  t_stash.pushes.clear();
  return ticket;
}

bool wait_state_commit(const std::shared_ptr<StateCommit>& commit) {
  if (!commit) return true;
  const bool durable = wait(queue(), commit, /*holding_state_lock=*/false);
  if (!durable) t_stash.failed = true;
  return durable;
}

bool request_state_commit_failed() { return t_stash.failed; }

bool flush_state_saves() {
  std::lock_guard state_lock(STATE_IO_LOCK);
  CommitQueue& q = queue();
  std::shared_ptr<StateCommit> own = take_request_state_commit();
  std::shared_ptr<StateCommit> last = own;
  {
    std::lock_guard lock(q.mutex);
    if (!q.entries.empty()) last = q.entries.back().ticket;
    if (!last && !q.rollback_pending && !q.writing) return true;
  }
  if (!last) {
    last = enqueue(q, std::nullopt, {}, nullptr);
  }
  const bool durable = wait(q, last, /*holding_state_lock=*/true);
  if (own && !durable) t_stash.failed = true;
  return durable;
}

bool defer_push_until_saved(std::function<void()>& push) {
  if (t_stash.job || t_stash.hold_pushes) {
    t_stash.pushes.push_back(std::move(push));
    return true;
  }
  CommitQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.entries.empty() && !q.writing && !q.rollback_pending) return false;
  q.entries.push_back(Entry{std::make_shared<StateCommit>(), std::nullopt, {}, nullptr});
  q.entries.back().pushes.push_back(std::move(push));
  return true;
}

bool hold_push_until_change_saved(std::function<void()>& push) {
  if (t_stash.deferred && request_change_mark() != nullptr) {
    t_stash.pushes.push_back(std::move(push));
    return true;
  }
  return defer_push_until_saved(push);
}

bool state_store::request_pushes_held() { return !t_stash.pushes.empty(); }

bool state_on_disk_is_current() {
  if (t_stash.job || !t_stash.pushes.empty() || t_stash.failed) return false;
  CommitQueue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.entries.empty() && !q.writing && !q.rollback_pending;
}

// ---- the commit of work outside a request ----------------------------------------

StateCommitScope::StateCommitScope() {
  STATE_IO_LOCK.lock();
  if (thread_in_change() || t_stash.deferred) {
    // Its saves and pushes belong to the enclosing change.
    STATE_IO_LOCK.unlock();
    return;
  }
  // As the pipeline's lock hook: one hold for the whole work, the restore
  // point taken before anything changes, the saves kept for the commit.
  try {
    begin_request_state_change();
  } catch (...) {
    STATE_IO_LOCK.unlock();
    throw;
  }
  t_stash.deferred = true;
  t_stash.hold_pushes = true;
  owns_ = true;
}

StateCommitScope::~StateCommitScope() {
  if (!owns_) return;
  try {
    commit();
  } catch (const std::exception& e) {
    log_line(std::string("A change outside a request was not saved: ") + e.what());
    append_runtime_error_log(std::current_exception());
  } catch (...) {
    log_line("A change outside a request was not saved");
  }
}

void StateCommitScope::commit() {
  if (!owns_) return;
  owns_ = false;
  std::shared_ptr<StateCommit> ticket = take_request_state_commit();
  end_request_state_change();
  // Readers and the next change go on while the file is written.
  STATE_IO_LOCK.unlock();
  const bool durable = wait_state_commit(ticket);
  reset_request_state_commit();
  if (durable) {
    // The database follows before the commit returns, as it does for a
    // save made outside any change.
    wait_state_mirror();
    return;
  }
  std::string cause;
  {
    CommitQueue& q = queue();
    std::lock_guard lock(q.mutex);
    cause = q.failure;
  }
  throw StateSaveError(cause.empty() ? std::string("the state file could not be written") : cause);
}

}  // namespace core
