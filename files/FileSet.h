#ifndef RANVELT_FILES_FILESET_H
#define RANVELT_FILES_FILESET_H

// Replacing a set of files in one directory (a saved scan's four files) so
// that nothing of the earlier set is lost on the way. The new files are
// written unnamed (O_TMPFILE, where the file system has it) and complete
// before any name changes; each old file is kept aside under a hard link;
// each name then gets its new file in one rename, so that whatever fails or
// whenever the process dies, every name holds either its complete earlier
// file or its complete new one. A failure puts the earlier files back.
// Temporaries have short names of their own (".ranvelt-<set>-<pid>-..."), so
// that any legal final name can be saved; those that a killed replacement of
// the same set left behind are removed by the next one in that directory.

#include <functional>
#include <string>
#include <vector>

// The points of a replacement of `files` files at which a test may stop it:
// 0 once the new files are written; for file i, 1 + 3 i once its old file
// is kept aside, 2 + 3 i once the new one is named, 3 + 3 i once it is in
// place; 1 + 3 `files` before the old ones are let go.
inline int ReplaceSteps(size_t files) { return 2 + 3 * static_cast<int>(files); }
// Called at each step; false fails the replacement there.
using ReplaceHook = std::function<bool(int step)>;

// Gives each of `paths` (all in one directory) its `contents`. True when
// all are in place. False with `error` ("Could not write PATH: REASON"),
// every path then holding what it held before (nothing where there was
// nothing).
bool ReplaceFiles(const std::vector<std::string>& paths, const std::vector<std::string>& contents,
                  std::string& error, const ReplaceHook& hook = nullptr);

#endif
