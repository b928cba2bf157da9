// The thread's last error, the system's message texts (FormatMessageA,
// LocalFree) and the errno to Win32 error mapping.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/layer.h"
#include "platform/posix/testing.h"

namespace {

thread_local DWORD lastError = 0;

struct MessageText {
  DWORD code;
  const char* text;  // without the line end, which FormatMessageA adds
};

// The texts of every error code that the layer sets, worded as Windows words
// them, so that an administrator reads on Linux what the same failure says on
// Windows. Sorted by code; a code is added in its place.
const MessageText kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {126, "The specified module could not be found."},
    {156, "The recipient process has refused the signal."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {288, "Attempt to release mutex not owned by caller."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for "
          "%2."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015, "The registry is corrupted. The structure of one of the files containing registry data "
           "is corrupted, or the system's memory image of the file is corrupted, or the file could "
           "not be recovered because the alternate copy or log was absent or corrupted."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could "
           "not read in, or write out, or flush, one of the files that contain the system's image "
           "of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051, "A stop control has been sent to a service that other running services are dependent "
           "on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the "
           "account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no "
           "enabled devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1064, "An exception occurred in the service when handling the control request."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1068, "The dependency service or group failed to start."},
    {1069, "The service did not start due to a logon failure."},
    {1070, "After starting, the service hung in a start-pending state."},
    {1071, "The specified service database lock is invalid."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1077, "No attempts to start the service have been made since the last boot."},
    {1078, "The name is already in use as either a service name or a service display name."},
    {1115, "A system shutdown is in progress."},
    {1231, "The remote network is not reachable by the transport."},
    {1232, "The remote system is not reachable by the transport."},
    {1460, "This operation returned because the timeout period expired."},
    {1502, "The event log file is full."},
    {1816, "Not enough quota is available to process this command."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer "
            "argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10067, "A Windows Sockets implementation may have a limit on the number of applications that "
            "may use it simultaneously."},
    {10091, "WSAStartup cannot function at this time because the underlying system it uses to "
            "provide network services is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local "
            "server did not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    {11010, "Error due to lack of resources."},
};

const char* FindMessage(DWORD code) {
  for (const MessageText& m : kMessages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

}  // namespace

DWORD WINAPI GetLastError(void) { return lastError; }

void WINAPI SetLastError(DWORD code) { lastError = code; }

// Only system texts are kept (FORMAT_MESSAGE_FROM_SYSTEM). They are given
// as FORMAT_MESSAGE_IGNORE_INSERTS gives them: the one text with inserts
// (ERROR_MR_MID_NOT_FOUND) keeps its "%1" and "%2", and the arguments are
// never read. Every text ends with "\r\n", as the platform's own do. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` receives a pointer that LocalFree
// releases (NULL when the call fails, so that LocalFree of it is harmless)
// and `size` is the smallest allocation asked for; without it, `size` is the
// room in `buffer`, NUL included.
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                            LPSTR buffer, DWORD size, va_list* arguments) {
  lw::LayerCall call;
  (void)source;
  (void)languageId;
  (void)arguments;
  if (buffer == nullptr) return lw::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  const bool allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  if (allocate) *reinterpret_cast<char**>(buffer) = nullptr;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
    return lw::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  }
  const char* text = FindMessage(messageId);
  if (text == nullptr) return lw::Fail(ERROR_MR_MID_NOT_FOUND, DWORD{0});
  size_t length = strlen(text) + 2;  // with "\r\n"
  char* out;
  if (allocate) {
    size_t bytes = length + 1 > size ? length + 1 : size;
    out = static_cast<char*>(malloc(bytes));
    if (out == nullptr) return lw::Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
    *reinterpret_cast<char**>(buffer) = out;
  } else {
    if (length + 1 > size) return lw::Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
    out = buffer;
  }
  memcpy(out, text, length - 2);
  memcpy(out + length - 2, "\r\n", 3);
  return static_cast<DWORD>(length);
}

// Releases what FormatMessageA allocated; NULL is allowed. Returns NULL, as
// a successful LocalFree does.
HLOCAL WINAPI LocalFree(HLOCAL memory) {
  lw::LayerCall call;
  free(memory);
  return nullptr;
}

namespace lw {
namespace testing {

size_t MessageCount() { return sizeof kMessages / sizeof kMessages[0]; }

DWORD MessageCode(size_t index) { return index < MessageCount() ? kMessages[index].code : 0; }

}  // namespace testing
}  // namespace lw

namespace lw {

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EIO: return ERROR_WRITE_FAULT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace lw
