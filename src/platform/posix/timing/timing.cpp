// Sleep, Beep and the calendar clock.
//
// Beep sounds the PC speaker the way Linux offers it: an input device that
// takes tones (EV_SND with SND_TONE, the pcspkr driver's
// /dev/input/by-path/*-event-spkr), else the console's KIOCSOUND. Where
// neither can sound (no speaker, no permission, no console) the call waits
// the tone's length in silence, so that callers keep their rhythm.
#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"

namespace {

// Beep's range of frequencies in hertz, as Windows documents it.
constexpr DWORD kLowestFrequency = 37;
constexpr DWORD kHighestFrequency = 32767;
// The rate of the PC's programmable interval timer, whose divisor
// KIOCSOUND takes.
constexpr unsigned long kTimerRate = 1193180;

// Where speakers are looked for; tests point this elsewhere.
struct SpeakerSearch {
  std::mutex lock;
  std::vector<std::string> inputDevices{"/dev/input/by-path/*-event-spkr", "/dev/input/event*"};
  std::vector<std::string> consoles{"/dev/tty0", "/dev/console"};
};

// Never destroyed: a worker may still beep while the process ends.
SpeakerSearch& Search() {
  static SpeakerSearch* search = new SpeakerSearch;
  return *search;
}

void SleepMilliseconds(DWORD ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

constexpr size_t kBitsPerLong = 8 * sizeof(unsigned long);

bool HasBit(const unsigned long* bits, unsigned bit) {
  return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1u;
}

// True when the open input device takes tones (EV_SND with SND_TONE). Any
// other file fails the capability query and is never written to.
bool TakesTones(int fd) {
  unsigned long types[(EV_MAX + kBitsPerLong) / kBitsPerLong] = {};
  if (ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0 || !HasBit(types, EV_SND)) return false;
  unsigned long sounds[(SND_MAX + kBitsPerLong) / kBitsPerLong] = {};
  if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof sounds), sounds) < 0) return false;
  return HasBit(sounds, SND_TONE);
}

int OpenInputSpeaker(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    glob_t found;
    if (glob(pattern.c_str(), 0, nullptr, &found) != 0) continue;
    int chosen = -1;
    for (size_t i = 0; i < found.gl_pathc && chosen < 0; ++i) {
      int fd = open(found.gl_pathv[i], O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) continue;
      if (TakesTones(fd)) {
        chosen = fd;
      } else {
        close(fd);
      }
    }
    globfree(&found);
    if (chosen >= 0) return chosen;
  }
  return -1;
}

bool InputTone(int fd, DWORD frequency) {
  struct input_event tone = {};
  tone.type = EV_SND;
  tone.code = SND_TONE;
  tone.value = static_cast<int>(frequency);  // 0 ends the tone
  return write(fd, &tone, sizeof tone) == static_cast<ssize_t>(sizeof tone);
}

// A console that can sound: silencing it is the test, and harmless.
int OpenConsoleSpeaker(const std::vector<std::string>& consoles) {
  for (const std::string& path : consoles) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    if (ioctl(fd, KIOCSOUND, 0) == 0) return fd;
    close(fd);
  }
  return -1;
}

}  // namespace

namespace lw {
namespace testing {

void SetSpeakerSearch(const std::vector<std::string>& inputDevicePatterns,
                      const std::vector<std::string>& consoles) {
  SpeakerSearch& s = Search();
  std::lock_guard<std::mutex> guard(s.lock);
  s.inputDevices = inputDevicePatterns;
  s.consoles = consoles;
}

}  // namespace testing
}  // namespace lw

// Sleep(INFINITE) sleeps for good, as on Windows.
void WINAPI Sleep(DWORD milliseconds) {
  lw::LayerCall call;
  if (milliseconds == INFINITE) {
    for (;;) SleepMilliseconds(3600u * 1000u);
  }
  SleepMilliseconds(milliseconds);
}

// Sounds the tone and returns when it has ended. A frequency outside the
// speaker's range fails with ERROR_INVALID_PARAMETER at once. A speaker
// that cannot sound is no failure: the call then waits the tone's length
// and succeeds, as Windows does on a machine without one. A suspended
// caller parks before the tone starts or after it has ended, never within.
BOOL WINAPI Beep(DWORD frequency, DWORD duration) {
  lw::LayerCall call;
  if (frequency < kLowestFrequency || frequency > kHighestFrequency) {
    return lw::Fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  std::vector<std::string> inputDevices, consoles;
  {
    SpeakerSearch& s = Search();
    std::lock_guard<std::mutex> guard(s.lock);
    inputDevices = s.inputDevices;
    consoles = s.consoles;
  }
  int input = OpenInputSpeaker(inputDevices);
  if (input >= 0) {
    bool sounding = InputTone(input, frequency);
    SleepMilliseconds(duration);
    if (sounding) InputTone(input, 0);
    close(input);
    return TRUE;
  }
  int console = OpenConsoleSpeaker(consoles);
  if (console >= 0) {
    bool sounding = ioctl(console, KIOCSOUND, kTimerRate / frequency) == 0;
    SleepMilliseconds(duration);
    if (sounding) ioctl(console, KIOCSOUND, 0);
    close(console);
    return TRUE;
  }
  SleepMilliseconds(duration);
  return TRUE;
}

time_t CalendarTime(void) {
  lw::LayerCall call;
  return time(nullptr);
}
