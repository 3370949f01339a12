#pragma once

// tavik-update's command line, read into options; a usage error says why.

#include <QString>
#include <QStringList>

namespace update_cli {

// Exit statuses, as --help and the README document them.
enum ExitStatus {
    kUpdated = 0,
    kRefused = 10,            // refused or stopped before anything was written to the drive
    kFailedDataOnDrive = 20,  // the update failed; the operator's data is on the drive
    kFailedDataInBackup = 30, // the update failed; the data is kept in the backup folder
    kUsage = 64,              // the command line was not understood
    kInterrupted = 130,       // stopped by SIGINT (Ctrl-C) before anything was written
    kTerminated = 143,        // stopped by SIGTERM before anything was written
};

// How much text a run prints (--json events are never left out).
enum class Verbosity {
    Quiet,   // --quiet: the question, errors and the result
    Normal,  // steps, progress, messages and the result
    Verbose, // --verbose: and the diagnostic lines on standard error
};

struct Options
{
    bool online = false;
    bool offline = false;
    bool testing = false;
    QString image;        // --offline IMAGE
    bool yes = false;     // no question on the terminal
    QString drive;        // --drive diskN: the disk --yes agrees to
    bool acceptUnverified = false;
    bool allowDowngrade = false; // --allow-downgrade: an older release than the drive's may be installed
    bool json = false;
    bool station = false;
    QString restore;      // --restore FOLDER: a kept backup to put back onto --drive
    bool help = false;
    bool version = false;
    Verbosity verbosity = Verbosity::Normal;
    int pollMs = 1000;    // how often a station looks for a drive
    QString error;        // the usage error, empty when the line is usable
};

Options parse(const QStringList &arguments);
QString helpText();
// "tavik-update (TAVIK Imager Updater) 1.0.0".
QString versionText();

} // namespace update_cli
