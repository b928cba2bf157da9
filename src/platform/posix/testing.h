// Test-only switches of the Linux layer, for failures that a real family
// cannot produce on demand. Nothing of the system's code calls them.
#ifndef LINEWARDEN_PLATFORM_POSIX_TESTING_H
#define LINEWARDEN_PLATFORM_POSIX_TESTING_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace lw {
namespace testing {

// The next `succeedFirst` thread creations succeed and every one after them
// fails with `error`, until the switch is set again; -1 lets every creation
// succeed.
void SetCreateThreadFailure(int succeedFirst, DWORD error);

// True while the thread waits at a suspension point (or, created suspended,
// before its start) for its suspend count to drop to 0.
bool IsParked(HANDLE thread);

// The error codes that have a message text, in the order of the table.
size_t MessageCount();
DWORD MessageCode(size_t index);

// How long StartServiceA waits for a started service to connect and start
// its ServiceMain; 0 restores the 30 seconds of the service manager.
void SetServiceStartTimeout(DWORD milliseconds);

// Where Beep looks for a speaker: glob patterns of input devices that may
// take tones, then consoles that may sound. The layer's own lists are
// "/dev/input/by-path/*-event-spkr", "/dev/input/event*" and "/dev/tty0",
// "/dev/console". (Defined by the timing family.)
void SetSpeakerSearch(const std::vector<std::string>& inputDevicePatterns,
                      const std::vector<std::string>& consoles);

// What GetModuleFileNameA gives for the running executable: a path that
// the Z: view of the file system never gives (a network path, a bare file
// name), as a program started from off any drive sees it; nullptr goes
// back to the executable's own Z: path. (Defined by the kernel family.)
void SetModuleFileName(const char* path);

// Raw echo sockets get their kernel filter in its classic form, compiled
// for each socket, as in a process that may not load BPF programs; false
// goes back to the program loaded once. RawFilterLoaded tells whether the
// loaded program is what new raw sockets get now. (Defined by the net
// family.)
void UseClassicRawFilter(bool classic);
bool RawFilterLoaded();

// Runs `hook` on the descriptor of each new raw echo socket before it gets
// its kernel filter, while it takes in every ICMP packet of the machine;
// nullptr for none. (Defined by the net family.)
void SetBeforeRawFilter(void (*hook)(int fd));

}  // namespace testing
}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_TESTING_H
