// The service manager's own events on Linux, as the service manager of
// Windows writes them into the System log: their source, its key and the
// full ids with their qualifiers. The layer writes 7036 for a change of
// state; linewdctl's supervisor writes 7034 and 7031 for a service that
// ended without its stopped report; linewdctl's report reads all three. One
// place for these facts, which both sides of that boundary include.
#ifndef LINEWARDEN_PLATFORM_SERVICE_MANAGER_EVENTS_H
#define LINEWARDEN_PLATFORM_SERVICE_MANAGER_EVENTS_H

#include "platform/win32.h"

constexpr char kManagerSource[] = "Service Control Manager";
constexpr char kManagerSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Service Control Manager";

// 7036, information (qualifiers 0x4000): "The <display name> service entered
// the <state> state."
constexpr DWORD kEventStateChange = 0x40001B7Cu;
// 7034 (no corrective action) and 7031 (a restart follows), errors
// (qualifiers 0xC000): "The <display name> service terminated unexpectedly.
// It has done this N time(s)." and, for 7031, the action that follows.
constexpr DWORD kEventTerminated = 0xC0001B7Au;
constexpr DWORD kEventTerminatedWithAction = 0xC0001B77u;

#endif  // LINEWARDEN_PLATFORM_SERVICE_MANAGER_EVENTS_H
