#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The first lines of every run's log: what support needs before anything
// else, which updater, on which system, built with which settings.
namespace log_header {

struct facts
{
    QString updaterVersion; // the bundle's short version; empty when it has none
    QString systemVersion;  // system_info::systemVersion()
    QString serverRoot;     // build_config::releaseServerRoot()
    bool publisherKeyBuiltIn = false;
    QByteArray publisherKey; // hexadecimal; its first 16 digits tell which key
    QString frontEnd;        // which front end writes the log
};

// The front ends, as the header names them.
inline constexpr const char kWindow[] = "the window";
inline constexpr const char kCommandLine[] = "tavik-update (command line)";
inline constexpr const char kStation[] = "tavik-update --station (update station)";

QStringList lines(const facts &f);
// The facts of this build on this machine, for this front end.
facts gather(const QString &frontEnd);
// Writes lines(gather(frontEnd)) to the log.
void write(const QString &frontEnd);

} // namespace log_header
