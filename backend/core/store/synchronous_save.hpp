#pragma once

// When a request's saves are written: after its handler (the pipeline) or
// before save_state returns.
namespace core {

// Called by the pipeline's commit hook at the start of a request that holds
// the state lock: the request's saves are kept and written after its handler
// (without it a request's save is written before save_state returns).
void defer_request_state_saves();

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

}  // namespace core
