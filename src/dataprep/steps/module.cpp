/*
 * Binds the step kinds, the parameter keys and the step record into one Python module.
 */
#include "steps.hpp"

TC_MODULE(steps, m) {
    m.doc() = "The step model of tarvenacore: step kinds, parameter keys and the step record "
              "with its validation and saved form.";
    steps::import_dependencies(m);
    steps::register_step_kinds(m);  // StepType, StepParam
    steps::register_step(m);        // Step
}
