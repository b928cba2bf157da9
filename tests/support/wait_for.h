// The one wait of the tests: polls a condition until it holds or a bound
// passes.
#ifndef LINEWARDEN_TESTS_SUPPORT_WAIT_FOR_H
#define LINEWARDEN_TESTS_SUPPORT_WAIT_FOR_H

#include <functional>

namespace lwtest {

// Waits until `ready` holds, for at most `seconds`, and says whether it
// did (the condition is asked once more at the bound). It looks after 1 ms
// at first and then less and less often, up to every 50 ms: a thread of the
// test process is seen the moment it gets there, and a condition that runs
// a program (a service's state) is not asked hundreds of times a second.
// The bound only keeps a broken system from hanging the test; what is
// waited for gets there on its own.
bool WaitFor(const std::function<bool()>& ready, int seconds = 60);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_WAIT_FOR_H
