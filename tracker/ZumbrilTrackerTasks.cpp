// The start-up tasks and the evaluation of their list.
#include "tracker/ZumbrilTracker.hpp"

void ZumbrilTracker::tasks_configure() {
  // Built with the start-up task graph.
}

void ZumbrilTracker::taskArray_evaluate() {
  // Built with the start-up task graph.
}
