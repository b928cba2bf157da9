#include "support/process_files.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>


namespace lwtest {
namespace {

std::string ProcOf(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

}  // namespace

std::map<int, std::string> OpenFiles(pid_t pid) {
  std::map<int, std::string> files;
  const std::string folder = ProcOf(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  const int own = pid == 0 ? dirfd(dir) : -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == own) continue;
    char target[4096];
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    files[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  closedir(dir);
  return files;
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

}  // namespace lwtest
