// The process-wide handle table and CloseHandle.
#include <mutex>
#include <vector>

#include "platform/posix/layer.h"

namespace lw {
namespace {

// Large enough for every handle a service and its tools hold at once, with
// room for the tests that open thousands; small enough to scan.
constexpr size_t kMaxHandles = 1u << 16;

struct HandleTable {
  std::mutex lock;
  std::vector<std::shared_ptr<HandleObject>> slots;  // index i is handle 4*(i+1)
  size_t nextFree = 0;                               // lowest slot that may be free
};

// Never destroyed: threads that are still running when the process ends may
// still look handles up (the workers are not stopped before exit).
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

bool SlotOf(HANDLE handle, size_t* slot) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || (value & 3) != 0) return false;
  *slot = value / 4 - 1;
  return *slot < kMaxHandles;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  size_t i = table.nextFree;
  while (i < table.slots.size() && table.slots[i]) ++i;
  if (i == table.slots.size()) {
    if (i >= kMaxHandles) return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
    table.slots.emplace_back();
  }
  table.slots[i] = std::move(object);
  table.nextFree = i + 1;
  return reinterpret_cast<HANDLE>((i + 1) * 4);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind) {
  size_t i;
  if (!SlotOf(handle, &i)) return nullptr;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  if (i >= table.slots.size() || !table.slots[i] || table.slots[i]->kind != kind) return nullptr;
  return table.slots[i];
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle, HandleKind kind) {
  size_t i;
  if (!SlotOf(handle, &i)) return nullptr;
  std::shared_ptr<HandleObject> object;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    if (i >= table.slots.size() || !table.slots[i] || table.slots[i]->kind != kind) return nullptr;
    object = std::move(table.slots[i]);
    table.slots[i].reset();
    if (i < table.nextFree) table.nextFree = i;
  }
  object->OnClose();
  return object;
}

}  // namespace lw

// CloseHandle closes the kernel objects and the mailslot and echo handles.
// Registry keys, service handles and event sources have closers of their own
// (RegCloseKey, CloseServiceHandle, DeregisterEventSource), as on Windows.
BOOL WINAPI CloseHandle(HANDLE object) {
  lw::LayerCall call;
  static const lw::HandleKind kClosable[] = {
      lw::HandleKind::Thread,         lw::HandleKind::Event,          lw::HandleKind::Mutex,
      lw::HandleKind::MailslotServer, lw::HandleKind::MailslotClient, lw::HandleKind::IcmpEcho,
  };
  for (lw::HandleKind kind : kClosable) {
    if (lw::RemoveHandle(object, kind)) return TRUE;
  }
  return lw::Fail(ERROR_INVALID_HANDLE, FALSE);
}
