#pragma once

// When macOS does not let the updater read the field drive: an app that has
// not been allowed to read removable volumes (System Settings, Privacy &
// Security) gets "Operation not permitted" (EPERM) for every folder and file
// of the drive's volume, and rsync fails with it. What rsync printed tells
// that apart from other copy errors; the operator is told the cause and where
// to allow it.

#include <QByteArray>
#include <QString>

struct CommandResult;

namespace access_denied {

// The first place (as a clean path) rsync's error output says it was not permitted to read
// (EPERM when opening, listing or reading a file or folder), in either form
// a Mac's rsync prints:
//   rsync 2.6.9:  rsync: opendir "/Volumes/TAVIK VOQ/Field Notes" failed: Operation not permitted (1)
//                 rsync: send_files failed to open "/Volumes/TAVIK VOQ/a.txt": Operation not permitted (1)
//   openrsync:    rsync: warning: /Volumes/TAVIK VOQ/Field Notes: unreadable directory: Operation not permitted
//                 rsync: error: /Volumes/TAVIK VOQ/a.txt: open: Operation not permitted
// A line may follow other text ("rsync exited with code 23: rsync: ..."),
// so the text of a refusal that quotes rsync's output reads the same. Empty
// when no line says so. Other errors (EACCES "Permission denied", a full
// disk, a write refused on the copy's side) and file names that merely
// contain the words are no denial.
QString deniedPlace(const QString &errorOutput);

// True when rsync ran, ended with an error code of its own and its error
// output names a place it was not permitted to read (deniedPlace).
bool accessDeniedByMacOS(const CommandResult &result);

// The size walk before the copy: called right after opendir failed on
// folder, it keeps the folder in *denied when errno says the system refused
// it (EPERM) and no folder was kept before.
void noteUnopenedFolder(const QByteArray &folder, QByteArray *denied);
// The backup's refusal when the walk found such a folder:
// 'the folder "/Volumes/TAVIK VOQ/Field Notes" could not be opened: Operation not permitted'.
QString walkRefusal(const QByteArray &folder);

// The place a backup's refusal says macOS did not let it read: the walk's
// refusal (walkRefusal) or rsync's output quoted in it (deniedPlace); empty
// for any other refusal.
QString refusalDeniedPlace(const QString &refusal);

// What the operator reads beside the backup's failure when macOS denied the
// read of place: the cause, that nothing was written, and where to allow it.
QString deniedText(const QString &place);

} // namespace access_denied
