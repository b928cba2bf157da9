// The machine root: its name, its layout, and the trust rule that every
// family applies to it and to everything the layer opens inside it.
//
// The trust rule. The layer runs as root for the system's service, so a
// file that another user could have made or changed must never steer it.
// The machine root and each folder on the way down to a file that the layer
// opens must be owned by the effective user or by root, and writable by no
// one else (no group or other write bit; a sticky folder such as /tmp is
// safe for the entries that root or the effective user own). Inside the
// root nothing is followed: a symbolic link anywhere in it is refused, its
// folders are opened from the root's descriptor and every file without
// following a link (O_NOFOLLOW; SQLITE_OPEN_NOFOLLOW for the databases).
// A refusal is ERROR_ACCESS_DENIED, and a line on standard error names the
// path and what is wrong with it.
//
// What the layer keeps in a root (its databases, run/ and mailslot/ with
// all they hold) is checked whole when a process first opens the root: a
// link, or an entry of another user's or open to others' writes, anywhere
// in it refuses the root, for every command, not only for one that would
// have opened that entry.
//
// Since only root or the effective user can change a folder that passes the
// rule, a root once checked stays trustworthy: it is checked again only when
// the folder found under its name is no longer the one that was checked.
#ifndef LINEWARDEN_PLATFORM_POSIX_ROOT_MACHINE_ROOT_H
#define LINEWARDEN_PLATFORM_POSIX_ROOT_MACHINE_ROOT_H

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/machine_root_name.h"
#include "platform/win32.h"

namespace lw {

// ---------------------------------------------------------------------------
// The layout of a machine root, as other programs, the tests and operators
// rely on it.
// ---------------------------------------------------------------------------
constexpr char kRegistryFileName[] = "registry.db";
constexpr char kEventLogFileName[] = "eventlog.db";
constexpr char kRunFolderName[] = "run";            // per running service
constexpr char kMailslotFolderName[] = "mailslot";  // one socket per mailslot
// Beside a database while the store renews it: the fresh copy, before it
// is renamed over the file in use.
constexpr char kRenewSuffix[] = ".renew";

// The name, the system's own root, and the owner for the tools:
// platform/machine_root_name.h.

// What a call means to do with the root.
enum class RootUse {
  kRead,    // a root that does not exist is ERROR_PATH_NOT_FOUND
  kCreate,  // a root that does not exist is made, mode 0700
};

// A checked machine root: its path with every symbolic link above it
// resolved, and a descriptor (O_PATH) of the folder that was checked, from
// which the families open what lies inside it.
struct RootFolder {
  RootFolder(std::string p, int f, bool o = false) : path(std::move(p)), fd(f), wasOpen(o) {}
  ~RootFolder();
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;
  const std::string path;
  const int fd;
  // The folder was open to other users (wider than 0700) when this process
  // found it, and has been closed to them. Whatever they opened inside it
  // before, they may still hold: the store replaces the databases with
  // fresh files, so that no such descriptor reaches the files in use.
  const bool wasOpen;
};

// The machine root, checked by the trust rule, or null with the last error
// set (ERROR_INVALID_PARAMETER for a bad name, ERROR_PATH_NOT_FOUND for a
// root that is missing where `use` is kRead, ERROR_ACCESS_DENIED for one
// that the rule refuses, or the error of the creation).
std::shared_ptr<const RootFolder> OpenMachineRoot(RootUse use);

// The same for a root named by its absolute path (a service runs on the root
// of the manager that started it, whatever its environment says).
std::shared_ptr<const RootFolder> OpenRootAt(const std::string& path, RootUse use);

// Makes `root` (the one OpenMachineRoot or OpenRootAt gave last) the only
// root of this process, for good: a service process pins the root it was
// started on. Once that folder is deleted, every call that needs the root
// fails with ERROR_PATH_NOT_FOUND; a new root made under the same name is
// never taken for it, nor is a root made again, so that a service whose root
// was deleted writes nothing into its successor.
void PinMachineRoot(const std::shared_ptr<const RootFolder>& root);

// The path of the machine root, made where it is missing; empty, with the
// last error set, where it cannot be had (see OpenMachineRoot).
std::string MachineRoot();

// True when the machine root's name is the system's own /var/lib/linewarden.
bool MachineRootIsSystemDefault();

// ---------------------------------------------------------------------------
// The rule, for what lies inside a root and for the files the layer starts.
// ---------------------------------------------------------------------------

// Checks what `st` describes by the rule: owned by the effective user or
// root, not writable by its group or others (a sticky folder excepted), and
// no symbolic link. Returns true, or false with what is wrong in *problem.
bool Trusted(const struct stat& st, std::string* problem);

// The rule for an entry inside a root: Trusted, and no file with a second
// hard link, which may give the same file another name outside the root,
// where others may reach it or the layer's changes to it would land.
bool TrustedInRoot(const struct stat& st, std::string* problem);

// Writes the refusal of `path` to standard error, once per process for the
// same text, and returns ERROR_ACCESS_DENIED.
DWORD RefusePath(const std::string& path, const std::string& problem);

// Opens the folder `relative` (one or more names joined by '/') inside the
// root without following links, each folder on the way checked by the rule,
// creating the missing ones with mode 0700 where `create` is set; a folder
// of the effective user's that is open to others is narrowed to 0700.
// Returns an O_RDONLY descriptor, or -1 with *error set.
int OpenRootFolder(const RootFolder& root, const std::string& relative, bool create, DWORD* error);

// Checks the file at the absolute `path` and every folder above it by the
// rule, following on the way only the symbolic links that the rule trusts
// (those that root or the effective user made in a folder that only they
// may change). *resolved gets the path without links. Returns ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND where the file or a folder above it is not there, or
// ERROR_ACCESS_DENIED (with its text on standard error).
DWORD CheckTrustedFile(const std::string& path, std::string* resolved);

}  // namespace lw

#endif  // LINEWARDEN_PLATFORM_POSIX_ROOT_MACHINE_ROOT_H
