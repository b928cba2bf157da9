// The drive letter view of the Unix file system (layer.h): "/" is "Z:\".
#include <string>

#include "platform/posix/layer.h"

namespace lw {

std::string UnixToDosPath(const std::string& unixPath) {
  std::string dos = "Z:";
  for (char c : unixPath) dos += (c == '/') ? '\\' : c;
  if (dos.size() == 2) dos += '\\';
  return dos;
}

std::string DosToUnixPath(const std::string& dosPath) {
  std::string path = dosPath;
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty()) path = "/";
  return path;
}

}  // namespace lw
