// lwsend: sends one text to a mailslot, the way the configuration applet
// sends its commands to the running service.
//
//   lwsend [MAILSLOT] TEXT
//
// The sender is linewdctl send's own (sender.cpp): the same names, limit
// and messages on both systems.
#include "sender.h"

int main(int argc, char** argv) { return RunSender("lwsend", "", argc, argv); }
