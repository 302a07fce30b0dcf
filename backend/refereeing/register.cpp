/*
 * Gathers the refereeing route registrations into one call: register_refereeing hands the engine
 * to each group's own register function in turn, so a new group becomes reachable through this
 * call once it is added to the list.
 */
#include "core/engine/engine.hpp"
#include "refereeing/jury.hpp"
#include "refereeing/record_attempts.hpp"
#include "refereeing/judge_reference.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"

namespace refereeing {

void register_refereeing(core::Engine& engine) {
  register_judge_decision_routes(engine);
  register_judge_register_routes(engine);
  register_judge_reference_routes(engine);
  register_judge_assignment_routes(engine);
  register_reference_data_routes(engine);
  register_jury_routes(engine);
  register_coordination_routes(engine);
  register_judge_admin_history_routes(engine);
  register_officials_list_routes(engine);
  register_record_attempt_routes(engine);
}

}  // namespace refereeing
