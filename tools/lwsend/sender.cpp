// The one mailslot sender of the tools; see sender.h.
#include "sender.h"

#include <stdio.h>
#include <string.h>

#include "signals/listener.h"

const char senderUsage[] =
    "[MAILSLOT] TEXT\n"
    "Sends TEXT as one message, without a NUL, to MAILSLOT: a full name \\\\.\\mailslot\\...\n"
    "or the part after \\\\.\\mailslot\\ (default: the service's, \\\\.\\mailslot\\private\\sync\\linewd).\n";

// The prefix of every local mailslot's name.
static const char mailslotPrefix[] = "\\\\.\\mailslot\\";

// Letters a to z as A to Z; mailslot names meet in any case.
static int SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = (*a >= 'a' && *a <= 'z') ? (char)(*a - 'a' + 'A') : *a;
    char y = (*b >= 'a' && *b <= 'z') ? (char)(*b - 'a' + 'A') : *b;
    if (x != y) return 0;
    if (x == '\0') return 1;
  }
}

// The system's text for the error, without its line end, and the code.
static void ErrorText(DWORD error, char* dest, size_t size) {
  char* text = NULL;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, NULL, error, 0,
                     (LPSTR)&text, 0, NULL) != 0 &&
      text != NULL) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    snprintf(dest, size, "%s (%lu)", text, (unsigned long)error);
    LocalFree(text);
  } else {
    snprintf(dest, size, "error %lu", (unsigned long)error);
  }
}

DWORD SendMailslotMessage(const char* given, const char* text, size_t length, char* problem) {
  char name[SENDER_NAME_SIZE];
  // The system's texts are one sentence or two, well within 512 bytes.
  char reason[512];
  problem[0] = '\0';
  size_t prefixLength = given != NULL && strncmp(given, "\\\\", 2) != 0 ? strlen(mailslotPrefix) : 0;
  if (given != NULL && prefixLength + strlen(given) >= sizeof name) {
    snprintf(problem, SENDER_PROBLEM_SIZE, "the mailslot's name is longer than %d characters",
             MAX_PATH);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (given == NULL) {
    snprintf(name, sizeof name, "%s", commandMailslotName);
  } else if (strncmp(given, "\\\\", 2) == 0) {
    snprintf(name, sizeof name, "%s", given);
  } else {
    snprintf(name, sizeof name, "%s%s", mailslotPrefix, given);
  }
  int isService = SameName(name, commandMailslotName);
  if (isService && length > COMMAND_MESSAGE_LIMIT) {
    snprintf(problem, SENDER_PROBLEM_SIZE,
             "the message has %lu bytes; the service takes at most %d", (unsigned long)length,
             COMMAND_MESSAGE_LIMIT);
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE slot = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (slot == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      snprintf(problem, SENDER_PROBLEM_SIZE, "no process owns the mailslot %s%s", name,
               isService ? " (is the service running?)" : "");
    } else {
      ErrorText(error, reason, sizeof reason);
      snprintf(problem, SENDER_PROBLEM_SIZE, "cannot open the mailslot %s: %s", name, reason);
    }
    return error;
  }
  DWORD written = 0;
  BOOL sent = WriteFile(slot, text, (DWORD)length, &written, NULL);
  DWORD error = sent ? ERROR_SUCCESS : GetLastError();
  CloseHandle(slot);
  if (sent) return ERROR_SUCCESS;
  if (error == ERROR_NOT_ENOUGH_QUOTA) {
    snprintf(problem, SENDER_PROBLEM_SIZE,
             "the mailslot %s is full: its owner is not reading it%s; the message was not sent",
             name, isService ? " (is the service paused?)" : "");
  } else if (error == ERROR_FILE_NOT_FOUND) {
    snprintf(problem, SENDER_PROBLEM_SIZE, "the owner of the mailslot %s has gone", name);
  } else {
    ErrorText(error, reason, sizeof reason);
    snprintf(problem, SENDER_PROBLEM_SIZE, "cannot send to the mailslot %s: %s", name, reason);
  }
  return error;
}

int RunSender(const char* program, const char* context, int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "Usage: %s %s", program, senderUsage);
    return ERROR_INVALID_PARAMETER;
  }
  const char* text = argv[argc - 1];
  char problem[SENDER_PROBLEM_SIZE];
  DWORD error = SendMailslotMessage(argc == 3 ? argv[1] : NULL, text, strlen(text), problem);
  if (error == ERROR_SUCCESS) return 0;
  if (context != NULL && context[0] != '\0') {
    fprintf(stderr, "%s: %s: %s\n", program, context, problem);
  } else {
    fprintf(stderr, "%s: %s\n", program, problem);
  }
  return 1;
}
