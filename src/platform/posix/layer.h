// What the families of the Linux layer share: the last error, the handle
// table, the parking point of suspended threads, the machine root and its
// paths. Only src/platform/posix and the test doubles include this.
#ifndef LINEWARDEN_PLATFORM_POSIX_LAYER_H
#define LINEWARDEN_PLATFORM_POSIX_LAYER_H

#include <memory>
#include <string>

#include "platform/posix/root/machine_root.h"
#include "platform/win32.h"

namespace lw {

// ---------------------------------------------------------------------------
// The Win32 contract: set the thread's last error and return the failure
// value in one step, e.g. `return Fail(ERROR_INVALID_HANDLE, FALSE);`.
// ---------------------------------------------------------------------------
template <typename T>
inline T Fail(DWORD code, T result) {
  SetLastError(code);
  return result;
}

// Maps an errno value to the Win32 error that the calls of the layer report
// for it. Codes without a better match become ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int err);

// Writes "PROGRAM: TEXT" on standard error, once per process for each text,
// so that a caller that retries (the service's every registry read) does
// not fill its standard error with the same line.
void ReportProblem(const std::string& text);

// ---------------------------------------------------------------------------
// The process's orderly end: exit(), a return from main and ExitProcess run
// the work given here, in the order given, before the process goes (the
// event log's writer gives the wait for its queued events). Work must be
// bounded in time. RunOrderlyEnd does it now, for a path that ends the
// process by _exit after a shutdown of its own.
// ---------------------------------------------------------------------------
void AtOrderlyEnd(void (*finish)());
void RunOrderlyEnd();

// ---------------------------------------------------------------------------
// Suspension. Linux cannot stop a thread from outside, so a thread that
// SuspendThread has marked parks at its next entry to, or return from, a
// layer call. Every public call of the layer opens with `LayerCall call;`
// as its first statement, before it takes any lock of its own, so the
// parking happens where the thread holds none of the layer's locks: at the
// constructor (entry) and at the destructor (return, after every other local
// has been destroyed). Threads that the layer did not create never park.
// ---------------------------------------------------------------------------
void SuspendPoint();

struct LayerCall {
  LayerCall() { SuspendPoint(); }
  ~LayerCall() { SuspendPoint(); }
  LayerCall(const LayerCall&) = delete;
  LayerCall& operator=(const LayerCall&) = delete;
};

// ---------------------------------------------------------------------------
// Handles. Every object that a HANDLE, HKEY or SC_HANDLE names lives in one
// process-wide table. A handle value is a multiple of 4 from 4 on, as on
// Windows, so it is never NULL, INVALID_HANDLE_VALUE or a predefined key.
// Lookups hand out shared ownership, so an object stays alive while a call
// that found it is still running, even after another thread closed it.
// ---------------------------------------------------------------------------
enum class HandleKind {
  Thread,
  Event,
  Mutex,
  MailslotServer,
  MailslotClient,
  IcmpEcho,
  EventSource,
  RegistryKey,
  ScManager,
  Service,
};

struct HandleObject {
  explicit HandleObject(HandleKind k) : kind(k) {}
  virtual ~HandleObject() = default;
  // Runs when the handle is closed, while calls that found the object
  // earlier may still hold it: wake them here (a blocked read, say).
  virtual void OnClose() {}
  const HandleKind kind;
};

// Enters the object and returns its new handle, or NULL when the table is
// full (the last error is then ERROR_NOT_ENOUGH_MEMORY).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind the handle if it is open and of that kind, else null.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind);

template <typename T>
std::shared_ptr<T> LookupAs(HANDLE handle, HandleKind kind) {
  return std::static_pointer_cast<T>(LookupHandle(handle, kind));
}

// Takes the handle out of the table and runs the object's OnClose. Returns
// the object, or null when the handle was not open or is of another kind.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle, HandleKind kind);

// The machine root, its layout and the trust rule: root/machine_root.h.

// The drive letter view of the Unix file system: "/usr/bin/linewd" is
// "Z:\usr\bin\linewd" and back.
std::string UnixToDosPath(const std::string& unixPath);
std::string DosToUnixPath(const std::string& dosPath);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_LAYER_H
