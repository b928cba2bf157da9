// The wait for a suspended thread to park, for the tests of suspension.
#ifndef LINEWARDEN_TESTS_LAYER_KERNEL_PARKED_H
#define LINEWARDEN_TESTS_LAYER_KERNEL_PARKED_H

#include "layer/win32_contract.h"
#include "platform/posix/testing.h"
#include "platform/win32.h"
#include "support/wait_for.h"

namespace lwtest {

// Waits until the thread waits at a suspension point, for at most
// kPatienceMs.
inline bool WaitParked(HANDLE thread) {
  return WaitFor([thread] { return lw::testing::IsParked(thread); }, kPatienceMs / 1000);
}

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_KERNEL_PARKED_H
