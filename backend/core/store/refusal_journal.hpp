// The one intake of refusals of requests that prove no sender (no signed-in
// session, no device whose token passed): whatever answered them, from the
// headers (a credential or origin refused, no route, a body past its limit)
// or from a route's handler (a 404 of an unknown id, the login's throttle),
// with a status of 400 or more; and the changes open to anyone that such a
// sender made (a logout, an export), which are no more the meet's than its
// refusals. A refusal of a proven sender keeps its own row, written before
// its answer (event_journal.hpp).
//
// Anyone on the venue's network can send refusals, so what they cost is
// bounded by construction, as a zone of nginx's limit_req and journald's
// rate limits bound theirs:
//   - Rows of their own: the first `rows_per_address` refusals of an address
//     in a window, and `rows_in_all` of every address together, keep a row of
//     their own, with their path cut to `path_bytes`.
//   - Past them, refusals fold by what the server defines, never by what the
//     client writes: the address, the route's endpoint (one key for every
//     path no route takes), the method and the status, into one row carrying
//     their count in `details.count`, stored when its window has passed.
//   - The tables are of fixed size. When the fold table is full, its least
//     recently used fold makes way and is folded across addresses: one fold
//     per endpoint, method and status with the number of addresses in
//     `details.addresses` (past `shared_folds`, one per status).
//   - A flood that goes on folds harder: a window in which refusals were
//     folded, followed by more within a window, makes the next window twice
//     as long (up to `longest_window`); a quiet window brings it back to
//     `window`.
// So rows a minute are bounded whatever the flood: at most 2 x `rows_in_all`
// rows of their own and `fold_keys` + `shared_folds` + 17 folded rows.
//
// No refusal goes uncounted: the sum of `details.count` (1 for a row without
// one) equals the refusals noted. What is folded is stored at the latest when
// the journal stops.
//
// Rows are the sender's record, not the meet's: they go to the journal file
// only (never to the memory tail nor the state file), stored by one worker
// thread of the journal's own in batches, one lock of the file and one write
// each, without the state lock. Noting a refusal takes neither: the I/O side
// and a handler holding the state lock note them alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

struct ApiMutationRow;

struct RefusalJournalOptions {
  std::size_t rows_per_address = 5;  // rows of their own per address and window
  std::size_t rows_in_all = 60;      // rows of their own from every address in a window
  std::size_t addresses = 1024;      // addresses whose window is held
  std::size_t fold_keys = 256;       // folds by address, endpoint, method and status
  std::size_t shared_folds = 64;     // folds across addresses by endpoint, method and status
  std::size_t path_bytes = 256;      // a row's path (and summary) cut to this
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  std::chrono::milliseconds longest_window{std::chrono::hours(1)};
};

class RefusalJournal {
 public:
  explicit RefusalJournal(RefusalJournalOptions options = {});
  // Stores everything still pending, folded rows included, then stops.
  ~RefusalJournal();
  RefusalJournal(const RefusalJournal&) = delete;
  RefusalJournal& operator=(const RefusalJournal&) = delete;

  // A refusal of an unproven sender: a row of its own or folded. Takes no
  // state lock and never waits for the worker. The times are the process
  // clock's (util::clock()).
  void note(ApiMutationRow row);

  // The header-answer hook: an audited request answered from its headers.
  // A proven sender's row is written at once, before the answer goes (in
  // the journal file alone, without the state lock); an unproven one's is
  // noted. Nothing for a route that keeps its own record.
  void note(const web::Request& request, const web::Response& answer);

  // Stores every row noted so far, folded ones included whatever their
  // window, and returns once they are stored.
  void flush();

  // The process stops: takes no more rows and stores what is pending on the
  // calling thread, then waits up to `wait` for the rows the worker is storing.
  void stop(std::chrono::milliseconds wait);

  struct Counts {
    std::uint64_t refusals = 0;  // refusals noted
    std::uint64_t folded = 0;    // of them, folded into a counted row
    std::uint64_t rows = 0;      // rows stored (a folded row counts once)
    std::size_t addresses_held = 0;  // per-address windows in the table
    std::size_t folds_held = 0;      // folds by address waiting for their window
    std::size_t shared_folds_held = 0;  // folds across addresses waiting
    std::chrono::milliseconds window{0};  // the current window's length
  };
  Counts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Registers the journal as a header-answer hook of `app` (register it after
// the hooks that name a request's journal path) and keeps it in the app's
// extensions, where refusal_journal() finds it (the mutation audit hands it
// the refusals of the handlers).
void register_refusal_journal(web::App& app, RefusalJournalOptions options = {});
RefusalJournal* refusal_journal(web::App& app);

}  // namespace core
