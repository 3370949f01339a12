#pragma once

// The operator's data in our custody: from the backup of the drive's main
// volume until it is back on that drive and verified by content.
//
// A custody record beside each backup names the run, the drive (by identity),
// the image, the backup folder and the phase reached. It is written whole or
// not at all (a new file, flushed, renamed), each phase before the next step
// starts, so a killed run is finished at the next start. What to do next is a
// pure decision over the record and what is observed now (nextAction); the
// members that run rsync and touch files are thin and live with the
// controller (data_backup.cpp, data_restore.cpp, completion.cpp).

#include "core/disk/drive_gate.h"
#include "core/image/release_versions.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

struct CommandResult;

namespace data_custody {

// ---- Places --------------------------------------------------------------

// The folder inside the backup folder that holds the current run's copy of the
// main volume. Backup and restore use this one spelling: the home folder may
// tell case.
QString dataFolderName();
// HOME + "/TAVIK_IMAGER_BACKUP", or an empty string when HOME is unset, not
// absolute or the top of the file system (the backup would land there).
QString usableBackupFolder();
// The data folder inside it, or an empty string.
QString usableDataFolder();
// The custody record that belongs to a data folder: "<folder>.custody.json".
QString recordPathOf(const QString &dataFolder);
// The folder an earlier backup is moved to, beside the data folder:
// "VOQ-20261212-223000" from the time given.
QString datedFolderName(const QDateTime &when);
// Names at the top of a volume that the system writes on its own (indexes,
// event logs, the volume icon we set); they are copied but not compared.
bool isSystemEntry(const QString &relativePath);

// A backup folder the updater keeps: "VOQ" or a dated "VOQ-..." folder
// directly in backupRoot, a real folder (no link). Its clean absolute path,
// or empty with *why.
QString keptBackupFolder(const QString &folder, const QString &backupRoot, QString *why);
// What to run to put a kept backup back later (disk: the drive's disk name,
// or empty for the placeholder "diskN").
QString restoreCommand(const QString &backupFolder, const QString &disk = QString());
// How the operator puts a kept backup back, in a sentence with the command.
QString restoreAdvice(const QString &backupFolder);

// True for a folder that is no link.
bool isRealFolder(const QString &path);

// Whether name is one a custody record may give its backup: the data folder
// "VOQ" or a dated folder beside it ("VOQ-20261212-223000", "VOQ-20261212-223000-2").
bool isCustodyFolderName(const QString &name);
// Why the backup folder a record names is not taken, or an empty string. It
// is taken only when it is "VOQ" or a dated "VOQ-..." folder directly in the
// folder that holds the record, written plainly, the record is that folder's
// own ("<folder>.custody.json"), and it is a real folder or is gone (not a
// link, not a file).
QString backupFolderRefusal(const QString &recordPath, const QString &backupFolder);
// Where a record that cannot be used is kept once its data moves aside:
// "<folder>.custody.json.unreadable" (or ".refused" for a record that names
// another folder), next to the data.
QString unusableRecordPathOf(const QString &dataFolder, bool unreadable);

// ---- The record ------------------------------------------------------------

enum class Phase {
    BackingUp,        // the copy is being made; the drive is untouched
    BackedUp,         // the copy is complete and matches the drive
    InstallerStarted, // the drive may be erased from here on
    InstallerEnded,   // with installerCode (or crashed)
    Restored,         // the data is back on the drive and verified by content
};
QString phaseName(Phase phase);
std::optional<Phase> phaseOfName(const QString &name);

struct Record
{
    QString run;                          // "20261212-224012-4711"
    Phase phase = Phase::BackingUp;
    drive_gate::DriveIdentity drive;      // as confirmed by the operator
    QString driveDescription;             // FieldDrive::describe()
    drive_gate::DriveIdentity driveAfterInstaller; // read again once the installer ended
    QString image;                        // the image file
    QString imageVersion;                 // from its name, "5.0.0"
    QString backupFolder;                 // the data folder
    int installerCode = -1;               // InstallerEnded and later
    bool installerCrashed = false;
    QStringList replaced;                 // backed-up files the release replaced
};

QByteArray recordToJson(const Record &record);
// Empty when the text is no record (the reason in *error).
std::optional<Record> recordFromJson(const QByteArray &json, QString *error = nullptr);
// Writes the record atomically at path: a new file beside it, flushed to the
// disk, then renamed over the old one. False (and the reason) on any failure.
[[nodiscard]] bool writeRecord(const QString &path, const Record &record, QString *error = nullptr);
std::optional<Record> readRecord(const QString &path, QString *error = nullptr);
// The records in the backup folder, by their file paths.
QStringList recordPaths(const QString &backupFolder);

// "TAVIK_Imager_5.0.0.dmg" -> "5.0.0"; empty for another name.
inline QString versionOfImage(const QString &imagePath)
{
    return release_versions::versionOfImage(imagePath);
}
// A run name from the time and the process: "20261212-224012-4711".
QString runName(const QDateTime &when, qint64 pid);

// ---- Deciding --------------------------------------------------------------

// How the backed-up files stand on the drive, compared by content.
enum class Content {
    NotCompared, // the drive's main volume is not there, or not the recorded drive
    Complete,    // every backed-up file is on the drive with the same content
    Replaced,    // every one is there, some with the release's content instead
    Lacking,     // some are missing from the drive
};

struct Observed
{
    bool backupPresent = false; // the data folder of the record exists as a folder
    bool driveFound = false;    // the gate found a field drive
    bool sameDrive = false;     // ... and it is the recorded one (see sameDriveAs)
    bool mainVolumeMounted = false;
    Content content = Content::NotCompared;
};

enum class Action {
    ForgetRecord, // the backup is gone: nothing is held any more
    RemoveBackup, // every file is verified on the drive: the backup may go
    Restore,      // put the data back onto the drive (the release's files win), then verify
    Keep,         // keep the backup; nothing to tell (the record says it is settled)
    KeepAndTell,  // keep the backup and tell the operator where it is and why
};
QString actionName(Action action);

// The next step for a record and what is seen now. A backup is removed only
// when its every file is on the drive with the same content; it is put back
// only onto the recorded drive, and only once the installer may have touched it.
Action nextAction(const Record &record, const Observed &observed);

// Whether the drive found now is the recorded one: the full identity before
// the installer started, the physical identity after (the installer gives the
// volumes new UUIDs).
// Once the installer has started only the physical identity can match; a
// drive without a readable serial number then matches only when it was
// watched without a break since it was confirmed (watched: only the run that
// made the record can say so; unwatched says why it was not).
drive_gate::SameDrive sameDriveAs(const Record &record, const drive_gate::Verdict &now, bool watched = false,
                                  const QString &unwatched = QString());

// ---- Comparing file trees ---------------------------------------------------

enum class EntryKind { File, Folder, Link, Other };
struct Entry
{
    EntryKind kind = EntryKind::Other;
    qint64 size = 0;     // files
    QByteArray target;   // links
    // What a copy keeps besides the content (rsync -a with -E, -H and -S):
    quint32 mode = 0;        // permission bits (07777) of files and folders
    qint64 modified = 0;     // modification time, whole seconds
    qint64 allocated = 0;    // bytes the file takes on its disk (less than size when sparse)
    quint64 links = 1;       // paths that name the file's data (hard links)
    quint64 device = 0;      // with inode: which paths share the data
    quint64 inode = 0;
    // Extended attributes of files and folders (Finder tags, the resource
    // fork, ...), by name, sorted; the Linux "system." namespace (ACLs) aside.
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
    bool attributesUnreadable = false;
};

// Every entry below root, by path relative to root ("Field Notes/a.txt").
// Links are not followed. False when root cannot be read.
bool scanTree(const QString &root, QHash<QString, Entry> *entries);

// The copy matches the source when every entry of the source is in the copy
// with the same kind, files with the same size, links with the same target
// (system entries aside). The differences, one line each, at most limit.
QStringList copyDifferences(const QString &source, const QString &copy, int limit = 20);

struct RestoreCheck
{
    Content content = Content::NotCompared;
    QStringList missing;  // backed-up entries absent from the drive
    QStringList replaced; // present with other content or of another kind
    qint64 missingBytes = 0; // the sizes of the backed-up files whose names are free on the drive
    QStringList notKept;  // put back, but without all it had: "path: what was lost"
};
// How the backup's entries stand on the drive, files compared byte for byte.
// With stopWhenLacking, contents are not compared once an entry is found
// missing (the answer is Lacking either way; replaced stays unknown).
RestoreCheck checkOnDrive(const QString &backup, const QString &mainVolume, bool stopWhenLacking = false);

// True when the two files hold the same bytes.
bool sameContent(const QString &a, const QString &b);

// ---- The copy tool's temporaries ---------------------------------------------

// rsync copies a file into a temporary in the file's own folder and renames it
// over the file once it is whole; a copy killed half way leaves it behind. The
// temporary of a file is "." + its name + "." + 6 random letters or digits,
// with a leading dot of the name not doubled, one trailing dot dropped and a
// long name cut (to fit the longest file name and path). folderBytes is the
// length of the file's folder relative to the copy's destination, in bytes
// ("Field Notes" -> 11, the destination itself -> 0). Names are bytes, as the
// file system keeps them.
bool isCopyTemporaryOf(const QByteArray &name, const QByteArray &file, int folderBytes);

// Removes from mainVolume the copy tool's temporaries of the files the backup
// holds: a regular file named as the temporary of a file of the backup, in the
// drive's folder of the same path, and not itself a name the backup holds.
// Folders are reached without following links. The removed paths, relative
// to mainVolume.
QStringList removeCopyTemporaries(const QString &backup, const QString &mainVolume);

// ---- What a copy keeps --------------------------------------------------------

// A tree as read once, with whether every folder of it could be read. The
// scans kept between the checks before and after a restore hold no extended
// attributes: those are read where they are compared.
struct TreeScan
{
    QHash<QString, Entry> entries;
    bool complete = false;
    // The first folder the system did not let the walk open (EPERM: macOS
    // has not allowed the app to read the volume); scanWithoutAttributes only.
    QByteArray deniedFolder;
};
TreeScan scanTreeOnce(const QString &root);
// The same without extended attributes (a call per entry, and most have none).
TreeScan scanWithoutAttributes(const QString &root);

// copyDifferences with the source as read before the copy (without extended
// attributes): the source is walked once for the space check and the check.
QStringList copyDifferences(const QString &source, TreeScan sourceScan, const QString &copy, int limit = 20);

// What the copy of one entry failed to keep, one phrase each ("extended
// attributes: user.tag on the drive, none in the copy"): kind, size or target,
// mode, modification time, extended attributes (each of the original's with its
// value; the copy may have more), the paths it shares its data
// with, and the room it takes on disk (a sparse file must stay sparse: the
// copy may take at most 1/16 and 64 KiB more than the original). where and
// there name the two sides. Partners: path -> the first path (in sorted order)
// of the tree that names the same data; a path sharing with none maps to itself.
QStringList entryDifferences(const QString &path, const Entry &original, const Entry &copy,
                             const QHash<QString, QString> &originalPartners,
                             const QHash<QString, QString> &copyPartners, const QString &where,
                             const QString &there);
// For every file of the tree named by more than one path: the first of its paths.
QHash<QString, QString> linkPartners(const QHash<QString, Entry> &entries);

// The first check before a restore, as checkOnDrive(backup, mainVolume, true),
// keeping both trees as read (without extended attributes) for checkRestored.
// With backupRead, *backupScan holds the backup as read already
// (scanWithoutAttributes) and only the drive is read.
RestoreCheck checkBeforeRestore(const QString &backup, const QString &mainVolume, TreeScan *backupScan,
                                TreeScan *driveScan, bool backupRead = false);

// How the backup stands on the drive after rsync --ignore-existing put back
// what was missing (driveBefore: the drive as read before the copy). Only the
// drive is read again (the backup only for its extended attributes, and the
// drive's only where the backup has some: what the drive has on top is no
// loss). Entries the copy put back must have kept everything
// (entryDifferences; what was not kept goes to notKept, and the data counts
// as lacking); entries that were on the drive before are the release's and
// are compared by content. Every file the copy put back is compared byte for
// byte too, but only when all else holds, that is when the answer would let
// the backup go.
RestoreCheck checkRestored(const QString &backup, const QString &mainVolume, TreeScan backupScan,
                           const TreeScan &driveBefore);

// ---- What is said ------------------------------------------------------------

// The log line about an rsync run that did not succeed: the exit code (or why
// the tool did not run) and what it wrote on its error channel.
QString rsyncFailureText(const CommandResult &result);

// What the confirmation says of earlier backups kept beside the new one;
// empty when there is none.
QString earlierBackupSentence(const QStringList &earlierFolders);
// The earlier backups in the backup folder that hold files: the data folder
// and the dated folders beside it.
QStringList earlierBackups(const QString &backupFolder);

// What the operator is told when the data could not be put back onto the drive
// and the backup is kept.
QString keptBackupWarning(const QString &backupFolder, const QString &why);
// What the operator is told when a run stopped before the installer started
// keeps the copy it had made: the drive was never written.
QString keptCopyOfUntouchedDriveText(const QString &backupFolder, const QString &why);
// The end of a successful run: the data is back; replaced files are kept.
QString restoredText(const QString &backupFolder, int replacedCount);
// The end of a failed installation.
QString failedUpdateText(const QString &installerMessage, bool dataOnDrive, const QString &backupFolder,
                         bool backupKept);

} // namespace data_custody
