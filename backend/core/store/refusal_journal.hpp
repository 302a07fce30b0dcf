// The journal of requests answered from their headers alone (refused for
// their credentials or origin, no route, a body past its limit, ...). They
// are journaled as the mutation audit journals any request, with their
// status and an empty payload, since the body was never read.
//
// The answer is made on the server's I/O side, which must not take the state
// lock that storing an event takes: the row is handed to one worker thread
// of the journal's own, which stores the rows in the order given.
//
// A flood must neither hold the lock against the meet nor grow the journal
// without bound: past `rows_per_address` rows from one address within a
// window (or `rows_in_all` from every address), further refusals of the same
// address, method, path and status are folded into one row that carries
// their count in `details.count`, stored when its window has passed. No
// count is lost: what is folded is stored at the latest when the journal
// stops.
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

struct RefusalJournalOptions {
  std::size_t rows_per_address = 30;  // rows of their own per address and window
  std::size_t rows_in_all = 300;      // rows of their own from every address in a window
  std::chrono::milliseconds window{std::chrono::seconds(60)};
};

class RefusalJournal {
 public:
  explicit RefusalJournal(RefusalJournalOptions options = {});
  // Stores everything still pending, folded rows included, then stops.
  ~RefusalJournal();
  RefusalJournal(const RefusalJournal&) = delete;
  RefusalJournal& operator=(const RefusalJournal&) = delete;

  // The header-answer hook: hands an audited request's row on (or folds it).
  // Takes no state lock and never waits for the worker.
  void note(const web::Request& request, const web::Response& answer);

  // Stores every row noted so far, folded ones included whatever their
  // window, and returns once they are stored. Not while holding the state
  // lock: the worker takes it.
  void flush();

  // The process stops: takes no more rows and stores what is pending on the
  // calling thread (which may hold the state lock), then waits up to `wait`
  // for the rows the worker is storing.
  void stop(std::chrono::milliseconds wait);

  struct Counts {
    std::uint64_t refusals = 0;  // audited requests noted
    std::uint64_t folded = 0;    // of them, folded into a counted row
    std::uint64_t rows = 0;      // rows stored (a folded row counts once)
  };
  Counts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Registers the journal as a header-answer hook of `app` (register it after
// the hooks that name a request's journal path) and keeps it in the app's
// extensions, where refusal_journal() finds it.
void register_refusal_journal(web::App& app, RefusalJournalOptions options = {});
RefusalJournal* refusal_journal(web::App& app);

}  // namespace core
