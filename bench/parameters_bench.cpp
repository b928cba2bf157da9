// One LoadParameters on a full host list: 255 entries of 30 characters (the
// most that fit the 8131 bytes read) and the five other values, from the
// registry of a temporary machine root.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/parameters.h"
#include "config/shared_state.h"
#include "platform/win32.h"

namespace {

void SetValue(HKEY key, const char* name, DWORD type, const std::string& data) {
  RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                 static_cast<DWORD>(data.size()));
}

void BM_LoadParametersFullHostList(benchmark::State& state) {
  char folder[] = "/tmp/linewarden-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("cannot create a machine root");
    return;
  }
  setenv("LINEWARDEN_ROOT", folder, 1);
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, parameterKey, &key) != ERROR_SUCCESS) {
    state.SkipWithError("cannot create the parameter key");
    return;
  }
  std::string hosts;
  for (int i = 0; i < HOST_TABLE_SIZE; ++i) {
    char name[32];
    snprintf(name, sizeof name, "host-%03d.branch.example.net", i);
    std::string entry = name;
    entry.resize(30, 'x');
    hosts += entry + '\0';
  }
  hosts += '\0';
  SetValue(key, "Hosts", REG_MULTI_SZ, hosts);
  SetValue(key, "RefreshDelay", REG_SZ, "120");
  SetValue(key, "ICMPTimeOut", REG_SZ, "1200");
  SetValue(key, "Alarm", REG_SZ, "True");
  SetValue(key, "ManualReset", REG_SZ, "False");
  SetValue(key, "LogSuccessMsgs", REG_SZ, "True");
  RegCloseKey(key);
  sharedState.configMutex = CreateMutexA(nullptr, FALSE, nullptr);

  for (auto _ : state) {
    LoadParameters();
    benchmark::DoNotOptimize(sharedState.hosts[HOST_TABLE_SIZE - 1].name[0]);
  }
  if (sharedState.hosts[HOST_TABLE_SIZE - 1].name[0] == '\0') state.SkipWithError("the list was not loaded");
  state.counters["bytes"] = static_cast<double>(hosts.size());

  CloseHandle(sharedState.configMutex);
  sharedState.configMutex = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

BENCHMARK(BM_LoadParametersFullHostList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
