// The console commands of the executable.
#ifndef LINEWARDEN_APP_COMMANDS_H
#define LINEWARDEN_APP_COMMANDS_H

// "install": creates the service, registers its event source, writes the
// default parameters and starts it.
void InstallService(void);
// "remove": stops the service if it runs and deletes it.
void RemoveService(void);

#endif  // LINEWARDEN_APP_COMMANDS_H
