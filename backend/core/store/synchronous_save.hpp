#pragma once

// When a change's saves are written: after the change (the request pipeline,
// a StateCommitScope) or before save_state returns.
namespace core {

// Called by the pipeline's commit hook at the start of a request that holds
// the state lock: the request's saves are kept and written after its handler
// (without it a request's save is written before save_state returns).
void defer_request_state_saves();

// Holding STATE_IO_LOCK inside a change (a request, a StateCommitScope): from
// now on its pushes wait for its save, also those made before the save (a
// request's pushes otherwise go at once while nothing of it is saved yet).
// A change that then saves nothing sends them after the saves queued before
// it; a failed write sends none. Elsewhere it does nothing.
void hold_change_pushes_until_saved();

// Within its lifetime this thread's saves are written before save_state
// returns, which throws StateSaveError when the write failed (memory is then
// back at the change's restore point). For callers that act on the written
// file right after the save, or roll back work of their own when it fails.
class SynchronousSaveScope {
 public:
  SynchronousSaveScope();
  ~SynchronousSaveScope();
  SynchronousSaveScope(const SynchronousSaveScope&) = delete;
  SynchronousSaveScope& operator=(const SynchronousSaveScope&) = delete;
};

// The commit of work that runs outside an HTTP request (a timer, the
// automation cycle, a Socket.IO event), made the way a mutating request's
// is. From construction to commit() the thread holds STATE_IO_LOCK and its
// work is one change: its restore point is taken first, its saves are only
// serialised, and its pushes (emit_socket_event, Engine::emit) are held.
// commit() gives the lock up, writes the file and the database mirror in
// the order of the saves, then sends the held pushes; readers meanwhile do
// not wait for the disk. When the write fails, memory goes back to the
// restore point (with every change made on top of it), the pushes are
// dropped and commit() throws StateSaveError, as save_state itself does
// outside a change.
//
// Create it at the entry point, not holding STATE_IO_LOCK (the write is
// waited for without it). Inside another change (a request, an enclosing
// scope) it does nothing: the saves belong to that change.
class StateCommitScope {
 public:
  StateCommitScope();
  // Commits when commit() was not called (the work threw): a failed write
  // is then logged, not thrown.
  ~StateCommitScope();
  StateCommitScope(const StateCommitScope&) = delete;
  StateCommitScope& operator=(const StateCommitScope&) = delete;

  // Returns once the change's saves are on disk (fsynced) and its pushes
  // are out; throws StateSaveError when the write failed. Once only.
  void commit();
  // False for a scope nested in another change.
  bool owns_change() const { return owns_; }

 private:
  bool owns_ = false;
};

}  // namespace core
