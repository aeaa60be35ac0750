#ifndef RANVELT_FILES_FILESET_H
#define RANVELT_FILES_FILESET_H

// Replacing a set of files in one directory (a saved scan's files) so that a
// failure, or a kill at any instant, costs nothing of the earlier set:
//   1. the new files are written complete and synced under temporary names;
//   2. each earlier file is kept aside under a second (hard) link;
//   3. a journal naming the set (each name, its new file's temporary name,
//      size and checksum, and its earlier file aside) is written, synced and
//      renamed into place, and the directory is synced: from here on the set
//      is replaced, whatever happens to the process;
//   4. each name gets its new file by a rename, the directory is synced;
//   5. the files aside go, then the journal.
// Whoever finds a journal whose writer has gone (RecoverFileSets: the next
// replacement in that directory, or the program's next start) completes the
// set when every new file is there whole, puts the earlier set back
// otherwise, and removes what was left. Nothing of the earlier set is
// deleted before the new set is in place. A set of one file needs no journal:
// its single rename is the change.
// Temporaries have short names of their own (".ranvelt-<set>-<pid>-<n>t",
// "...b" for an earlier file aside, "...journal"), so that any legal final
// name can be saved. Journals are read as outside input: capped, parsed
// strictly, and naming only files of their own directory.

#include <functional>
#include <string>
#include <vector>

// Called before each call that changes the directory or the disk (create,
// write, sync, link, rename, unlink) of a replacement or a recovery: its
// number there, from 0, and what it does ("rename .ranvelt-...-3t scan.ply").
// False fails that call as an I/O error would. For tests.
using FileCallHook = std::function<bool(int call, const std::string& what)>;

// Gives each of `paths` (all in one directory, each name once) its
// `contents`, as one set. True when all are in place. False with `error`
// ("Could not write PATH: REASON"), every path then holding what it held
// before (nothing where there was nothing).
bool ReplaceFiles(const std::vector<std::string>& paths, const std::vector<std::string>& contents,
                  std::string& error, const FileCallHook& hook = nullptr);

// Completes or undoes what replacements in `directory` left when their
// process died, and removes their temporaries. One line per set found, saying
// what became of it ("An earlier save of scan.ply and 3 more files in DIR
// was cut short: it was completed."); none when there was nothing to do.
std::vector<std::string> RecoverFileSets(const std::string& directory,
                                         const FileCallHook& hook = nullptr);

// The file in which the program notes the directory of its latest save, so
// that its next start can recover there: $XDG_STATE_HOME/ranvelt/last-save
// (~/.local/state when XDG_STATE_HOME is not set); empty when neither is set.
std::string SaveRecordPath();
// Notes `directory` (made absolute) there: true when it is noted.
bool RememberSaveDirectory(const std::string& directory);
// The directory noted, or empty (none noted, or the note is not a plain
// absolute path).
std::string RememberedSaveDirectory();

#endif
