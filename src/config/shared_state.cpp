#include "config/shared_state.h"

// The only instance. Its initial values are the member initialisers of
// SharedState, all constant expressions, so the instance is constant
// initialised: in place before any code runs, with no initialiser at start.
SharedState sharedState;
