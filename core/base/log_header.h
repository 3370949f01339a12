#pragma once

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
};

QStringList lines(const facts &f);
// The facts of this build on this machine.
facts gather();
// Writes lines(gather()) to the log.
void write();

} // namespace log_header
