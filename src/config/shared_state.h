// The one process-wide record through which the service's threads work
// together. It has static storage and the initial values below, present
// before any code runs; nothing in it is allocated or freed at run time.
#ifndef LINEWARDEN_CONFIG_SHARED_STATE_H
#define LINEWARDEN_CONFIG_SHARED_STATE_H

#include <atomic>
#include <stdint.h>
#include <time.h>

#include "platform/win32.h"

// The host table holds exactly this many slots (255, not 256).
#define HOST_TABLE_SIZE 255
// 51 characters of host name and the NUL.
#define HOST_NAME_SIZE 52

// One monitored host.
struct HostSlot {
  // The host name or dotted IPv4 address as written in its entry of the
  // Hosts parameter; empty: the slot holds no host.
  char name[HOST_NAME_SIZE];
  // Calendar time of the first failed probe of the current outage; 0 while
  // no outage of the host is on record.
  time_t downSince;
  // 1 after every parameter load; 0 once the host's first success after the
  // load, or a restoration, has been reported.
  int32_t firstSuccessPending;
};

typedef HostSlot HostTable[HOST_TABLE_SIZE];

// A handle that threads use without a lock, read and written whole with
// ReadWord and WriteWord. The word holds the handle's bits as an integer:
// a handle made from an integer (INVALID_HANDLE_VALUE) is never a constant
// expression, and an atomic handle initialised with it would be set by code
// at start, not be in place before any code runs.
struct HandleWord {
  std::atomic<uintptr_t> bits;
};

struct SharedState {
  // --- Settings. Written by LoadParameters under configMutex, each stored
  // once in its final, clamped value. ---
  // Pause between sweeps in seconds (1..3600 after a load). Read by the
  // monitor during its pause, without the mutex: an atomic word.
  std::atomic<int32_t> refreshDelaySeconds{0};
  // Echo time-out in milliseconds (50..30000 after a load). Read by ProbeHost
  // during a sweep, under the mutex.
  int32_t icmpTimeoutMs = 0;
  // Sound the speaker while the alarm is active. Read by the alarm thread
  // without the mutex: an atomic word.
  std::atomic<int32_t> alarmEnabled{1};
  // Keep the alarm on after the hosts answer again, until "RESET". Read by
  // the monitor at the end of a sweep.
  int32_t manualReset = 0;
  // Report each host's first success after a load. Read by the monitor
  // during a sweep.
  int32_t logSuccessMsgs = 1;

  // --- Host table. Every field of every slot is written by LoadParameters;
  // downSince and firstSuccessPending by the monitor during a sweep. Both
  // under configMutex. ---
  HostTable hosts{};

  // --- Signals between threads, atomic words used without the mutex. ---
  // Set or cleared by the monitor at the end of each sweep, cleared by the
  // listener on "RESET"; read by the alarm thread.
  std::atomic<int32_t> alarmActive{0};
  // Set by the listener after each non-empty message; cleared by the monitor
  // at the start of each sweep; read by the monitor after each probe, at the
  // end of a sweep and once a second in its pause.
  std::atomic<int32_t> sweepRestartRequested{0};

  // --- Service and resources. Used by the service thread and the control
  // handler's thread, ordered by stopEvent; commandMailslot is also read by
  // the listener, without a lock: an atomic word. ---
  // From the registration of the control handler (ServiceMain).
  SERVICE_STATUS_HANDLE statusHandle = 0;
  // The state that the control handler reports; only the handler writes it.
  DWORD currentState = SERVICE_RUNNING;
  // Unnamed manual-reset event; ServiceMain creates, waits on, closes it;
  // SignalServiceStop sets it.
  HANDLE stopEvent = NULL;
  // The workers, created by ServiceMain; suspended and resumed by the
  // control handler, closed by ServiceMain.
  HANDLE monitorThread = NULL;
  HANDLE listenerThread = NULL;
  HANDLE alarmThread = NULL;
  // 1 once all three workers exist (ServiceMain); 0 again from
  // SignalServiceStop. Pause and continue act only while it is 1.
  int32_t workersRunning = 0;
  // 1 while a pause holds the workers suspended; only the handler uses it.
  int32_t paused = 0;
  // 1 while Windows Sockets is started (InitializeService sets it,
  // ReleaseServiceResources clears it after WSACleanup).
  int32_t winsockStarted = 0;
  // Filled by WSAStartup; InitializeService reports four of its fields.
  WSADATA winsockInfo{};
  // The command mailslot's server handle, INVALID_HANDLE_VALUE (all bits
  // set) while there is none. Created by InitializeService, closed by
  // ReleaseServiceResources; read by the listener at every read.
  HandleWord commandMailslot{~static_cast<uintptr_t>(0)};
  // Guards the host table and the five settings as one unit. Created once by
  // InitializeService and never closed; taken by LoadParameters for a whole
  // load and by the monitor for a whole sweep.
  HANDLE configMutex = NULL;
};

extern SharedState sharedState;

// The whole-word reads and writes of the atomic words. Relaxed order is
// enough: the data that travels with them is published through configMutex.
template <typename T>
inline T ReadWord(const std::atomic<T>& word) {
  return word.load(std::memory_order_relaxed);
}

template <typename T, typename V>
inline void WriteWord(std::atomic<T>& word, V value) {
  word.store(static_cast<T>(value), std::memory_order_relaxed);
}

inline HANDLE ReadWord(const HandleWord& word) {
  return reinterpret_cast<HANDLE>(word.bits.load(std::memory_order_relaxed));
}

inline void WriteWord(HandleWord& word, HANDLE value) {
  word.bits.store(reinterpret_cast<uintptr_t>(value), std::memory_order_relaxed);
}

#endif  // LINEWARDEN_CONFIG_SHARED_STATE_H
