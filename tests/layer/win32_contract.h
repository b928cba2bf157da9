// What the layer's tests hold every call to, as the Win32 contract says: a
// call sets the last error or leaves it, and ends a wait that it owes at
// once.
#ifndef LINEWARDEN_TESTS_LAYER_WIN32_CONTRACT_H
#define LINEWARDEN_TESTS_LAYER_WIN32_CONTRACT_H

#include "platform/win32.h"

namespace lwtest {

// Set as the last error (and in outputs) before a call, so that a call that
// sets nothing, or writes where it should not, shows.
constexpr DWORD kSentinel = 0xdeadbeef;

// What SuspendThread and ResumeThread return for a failure.
constexpr DWORD kFailedCount = static_cast<DWORD>(-1);

// A bound for waits that a working layer ends at once; reaching it fails the
// test instead of hanging it.
constexpr DWORD kPatienceMs = 10000;

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_LAYER_WIN32_CONTRACT_H
