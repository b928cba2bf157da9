// The reader of the service's parameter key: the registry queries around
// the rules of parameter_rules.cpp.
#include "config/parameters.h"

const char parameterKey[] = "System\\CurrentControlSet\\Services\\Linewarden\\Parameters";

// One value's query, on its own: open the key for reading, query the value
// into `buffer` offering `offered` bytes, close the key whatever the query
// gave. Returns the status; *type and *count are what the query returned.
static LONG QueryParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, char* buffer,
                           DWORD offered, DWORD* type, DWORD* count) {
  HKEY key;
  LONG status = RegOpenKeyExA(root, keyPath, 0, KEY_READ, &key);
  *type = REG_NONE;
  *count = 0;
  if (status != ERROR_SUCCESS) return status;
  *count = offered;
  status = RegQueryValueExA(key, valueName, NULL, type, (LPBYTE)buffer, count);
  RegCloseKey(key);
  return status;
}

void ReadTextParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, char* destination,
                       const char* defaultText) {
  char value[HOST_TEXT_SIZE];  // 8131 bytes of data and the NUL put behind them
  DWORD type, count;
  LONG status =
      QueryParameter(root, keyPath, valueName, value, HOST_TEXT_MAX_DATA, &type, &count);
  HostTextFromQuery(status, type, value, count, destination, defaultText);
}

int ReadBooleanParameter(HKEY root, LPCSTR keyPath, LPCSTR valueName, int defaultValue) {
  char value[PARAMETER_TEXT_SIZE];  // 2047 bytes of data and the NUL
  DWORD type, count;
  LONG status =
      QueryParameter(root, keyPath, valueName, value, PARAMETER_TEXT_MAX_DATA, &type, &count);
  return SwitchFromQuery(status, type, value, count, defaultValue);
}

// A number's value, read inline by LoadParameters: the text of the value,
// or of its default, clamped.
static int32_t ReadNumberParameter(LPCSTR valueName, int32_t defaultValue, int32_t low,
                                   int32_t high) {
  char value[PARAMETER_TEXT_SIZE];
  DWORD type, count;
  LONG status = QueryParameter(HKEY_LOCAL_MACHINE, parameterKey, valueName, value,
                               PARAMETER_TEXT_MAX_DATA, &type, &count);
  return NumberFromQuery(status, type, value, count, defaultValue, low, high);
}

// Holds configMutex for the whole load, so a load never overlaps a sweep.
// Each setting is stored once, already in its final value, because the
// monitor and the alarm read two of them without the mutex. alarmActive and
// sweepRestartRequested are not touched.
void LoadParameters(void) {
  static char hostText[HOST_TEXT_SIZE];  // used only under configMutex
  WaitForSingleObject(sharedState.configMutex, INFINITE);

  ReadTextParameter(HKEY_LOCAL_MACHINE, parameterKey, "Hosts", hostText, "");
  FillHostTable(hostText, sharedState.hosts);

  WriteWord(sharedState.alarmEnabled,
            ReadBooleanParameter(HKEY_LOCAL_MACHINE, parameterKey, "Alarm", 1));
  sharedState.manualReset = ReadBooleanParameter(HKEY_LOCAL_MACHINE, parameterKey, "ManualReset", 0);
  sharedState.logSuccessMsgs =
      ReadBooleanParameter(HKEY_LOCAL_MACHINE, parameterKey, "LogSuccessMsgs", 1);
  WriteWord(sharedState.refreshDelaySeconds,
            ReadNumberParameter("RefreshDelay", REFRESH_DELAY_DEFAULT, REFRESH_DELAY_MIN,
                                REFRESH_DELAY_MAX));
  sharedState.icmpTimeoutMs =
      ReadNumberParameter("ICMPTimeOut", ICMP_TIMEOUT_DEFAULT, ICMP_TIMEOUT_MIN, ICMP_TIMEOUT_MAX);

  ReleaseMutex(sharedState.configMutex);
}
