// The reader of the service's parameter key.
#ifndef LINEWARDEN_CONFIG_PARAMETERS_H
#define LINEWARDEN_CONFIG_PARAMETERS_H

#include "config/shared_state.h"
#include "platform/win32.h"

// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Linewarden\Parameters
extern const char parameterKey[];

// The largest data read of the host list, and its buffer: 8131 bytes of data
// and the NUL that the reader puts behind them.
#define HOST_TEXT_MAX_DATA 8131
#define HOST_TEXT_SIZE (HOST_TEXT_MAX_DATA + 1)
// The same for every other value: 2047 bytes and the NUL.
#define PARAMETER_TEXT_MAX_DATA 2047
#define PARAMETER_TEXT_SIZE (PARAMETER_TEXT_MAX_DATA + 1)

// The clamps and defaults of the two numbers.
#define REFRESH_DELAY_DEFAULT 120
#define REFRESH_DELAY_MIN 1
#define REFRESH_DELAY_MAX 3600
#define ICMP_TIMEOUT_DEFAULT 1200
#define ICMP_TIMEOUT_MIN 50
#define ICMP_TIMEOUT_MAX 30000

// Reads the six parameters into sharedState under configMutex. Never fails:
// what cannot be read takes its default.
void LoadParameters(void);

// The host list's text, entries separated by one LF, into a destination of
// at least 8132 bytes; the default text where the value cannot be read.
void ReadTextParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, char* destination,
                       const char* defaultText);

// A switch word; `defaultValue` is 0 or 1, and so is the result.
int ReadBooleanParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, int defaultValue);

// ---------------------------------------------------------------------------
// The reader's rules: pure functions of what one query returned (its status,
// the value's type and the `count` bytes of data), with no registry behind
// them. A successful query never returns more bytes than were offered; a
// count above the value's largest data read is taken as a value too long,
// which counts as missing.
// ---------------------------------------------------------------------------

// The host list's text (HOST_TEXT_SIZE bytes at `destination`): the entries
// of a REG_SZ or REG_MULTI_SZ with one LF between each and the next, the
// empty entries at the end removed, and the empty text when the first entry
// is empty; `defaultText` (at most HOST_TEXT_MAX_DATA characters) for any
// other status or type.
void HostTextFromQuery(LONG status, DWORD type, const char* data, DWORD count, char* destination,
                       const char* defaultText);

// A switch from a REG_SZ's text; the default word's result otherwise.
int SwitchFromQuery(LONG status, DWORD type, const char* data, DWORD count, int defaultValue);

// A number from a REG_SZ's decimal text, or from the default's text otherwise,
// clamped to low..high.
int32_t NumberFromQuery(LONG status, DWORD type, const char* data, DWORD count,
                        int32_t defaultValue, int32_t low, int32_t high);

// The switch words' rows applied to a terminated text.
int SwitchWordValue(const char* text, int defaultValue);

// The text read as atoi reads it: leading white space, an optional sign,
// decimal digits up to the first other character; 0 without digits. A number
// beyond 32 bits gives the nearest 32-bit value (INT32_MAX or INT32_MIN), so
// a huge delay is clamped to the largest delay and not wrapped.
int32_t DecimalTextValue(const char* text);

// Fills every slot of the table from the host text: entry k into slot k,
// every slot reset (empty name, downSince 0, firstSuccessPending 1), entries
// after the 255th dropped. An entry longer than 51 characters cannot be
// probed under its name: the slot gets its first 48 characters and "...",
// so that the sweep reports it under a name that shows it was cut. Such a
// name fails its lookup (a name resolver takes no "..."), and the entry is
// reported as an outage at every sweep; but inet_addr reads a dotted
// address up to the first blank and ignores the rest, so an entry that
// begins with an address and a blank is still probed at that address.
void FillHostTable(const char* hostText, HostSlot* hosts);

#endif  // LINEWARDEN_CONFIG_PARAMETERS_H
