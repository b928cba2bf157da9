// The service control manager family.
#include "platform/posix/layer.h"

// A process that the service manager did not start has no connection to it.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  lw::LayerCall call;
  (void)serviceTable;
  return lw::Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, FALSE);
}
