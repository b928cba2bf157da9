// What linewd's install and remove commands print on standard output, in
// the cases that several tests check in full.
#ifndef LINEWARDEN_TESTS_SUPPORT_CONSOLE_TEXTS_H
#define LINEWARDEN_TESTS_SUPPORT_CONSOLE_TEXTS_H

namespace lwtest {

inline constexpr char kInstalled[] =
    "Attempting to install the Linewarden service...\n"
    "  - Service created.\n"
    "  - Default registry values set.\n"
    "  - Attempting to start the service...\n"
    "Linewarden service started.\n"
    "Use the Control Panel Applet to set configuration.\n";
inline constexpr char kInstalledTwice[] =
    "Attempting to install the Linewarden service...\n"
    "Fatal Error:  The specified service already exists.\r\n\n";
inline constexpr char kRemovedStopped[] =
    "Attempting to remove the Linewarden service...\n"
    "Linewarden service removed.\n";
inline constexpr char kRemovedRunning[] =
    "Attempting to remove the Linewarden service...\n"
    "Trying to stop service...\n"
    "Service stopped.\n"
    "Linewarden service removed.\n";
inline constexpr char kRemovedTwice[] =
    "Attempting to remove the Linewarden service...\n"
    "Fatal Error:  The specified service does not exist as an installed service.\r\n\n";

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_SUPPORT_CONSOLE_TEXTS_H
