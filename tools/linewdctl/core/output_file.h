// Files that linewdctl writes for others to read: the report's picture and
// page, and the metrics for node_exporter's textfile collector.
#ifndef LINEWARDEN_TOOLS_LINEWDCTL_CORE_OUTPUT_FILE_H
#define LINEWARDEN_TOOLS_LINEWDCTL_CORE_OUTPUT_FILE_H

#include <string>

namespace ctl {

// Replaces the file at `path` with `content` in one step: a reader sees the
// old file or the new one, never a part. The content goes into a new file
// of a name of its own beside the target (created exclusively, never
// through a link), is synced and then renamed over the target. The folders
// on the way are opened one by one without following a symbolic link, so
// that whoever can change a folder on the way (node_exporter's folder may
// be another user's) cannot send root's write elsewhere; a link at the
// target's own name is replaced, never written through. `mode` is the new
// file's mode (umask not applied); -1 takes 0666 less the umask.
//
// Returns true, or false with *problem saying what failed ("cannot write
// PATH: REASON").
bool ReplaceFile(const std::string& path, const std::string& content, int mode,
                 std::string* problem);

}  // namespace ctl

#endif  // LINEWARDEN_TOOLS_LINEWDCTL_CORE_OUTPUT_FILE_H
