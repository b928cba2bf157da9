#include "config/shared_state.h"

// The only instance. Its initial values are the member initialisers of
// SharedState, all constant, so they are in place before any code runs.
SharedState sharedState;
