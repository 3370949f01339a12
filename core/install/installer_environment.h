#pragma once

// The environment the installer runs with: built from nothing, not handed
// down from whoever started the updater. A caller's PATH, DYLD_*, LD_*,
// BASH_ENV, ENV, IFS and the like would otherwise run code of their own inside
// the release's installer, as root.

#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>

namespace installer_environment {

// The caller's variables carried over as they are: who the operator is and
// where their home folder lies. Nothing else of the caller's reaches the
// installer.
inline constexpr const char *kCarried[] = {"HOME", "USER", "LOGNAME"};

// The fixed environment: PATH set to searchPath, LANG and TMPDIR to fixed
// values, the carried variables from caller and the host's own variables
// (hostVariables) on top.
QProcessEnvironment build(const QProcessEnvironment &caller, const QString &searchPath,
                          const QList<QPair<QString, QString>> &hostVariables);

// The same for this process and host.
QProcessEnvironment forThisHost();

} // namespace installer_environment
