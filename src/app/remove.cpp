// "remove": stops the service if it is not stopped and deletes it. The event
// source's registration stays.
#include <stdio.h>

#include "app/commands.h"
#include "app/fatal.h"
#include "config/product.h"
#include "platform/win32.h"

// Each failing call ends the run through the fatal-error exit with that
// call's own error; nothing is retried and nothing done is undone. A
// service that is not stopped gets one stop request and one fixed wait of a
// second, and is then deleted whatever state it has reached: the service
// manager removes a deleted service once it has stopped.
void RemoveService(void) {
  printf("Attempting to remove the %s service...\n", serviceName);

  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
  if (manager == NULL) FatalErrorExit();

  SC_HANDLE service = OpenServiceA(manager, serviceName, SERVICE_ALL_ACCESS);
  if (service == NULL) FatalErrorExit();

  SERVICE_STATUS status;
  if (!QueryServiceStatus(service, &status)) FatalErrorExit();

  if (status.dwCurrentState != SERVICE_STOPPED) {
    printf("Trying to stop service...\n");
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) FatalErrorExit();
    Sleep(1000);
    printf("Service stopped.\n");
  }

  if (!DeleteService(service)) FatalErrorExit();

  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  printf("%s service removed.\n", serviceName);
}
