#pragma once

#include <QString>
#include <QStringList>

namespace macsim {

// Each tool works on the machine at root and returns its exit status.
int runMount(const QString &root, const QStringList &args);
int runDf(const QString &root, const QStringList &args);
int runDiskutil(const QString &root, const QStringList &args);
int runHdiutil(const QString &root, const QStringList &args);
int runSetFile(const QString &root, const QStringList &args);
int runSystemProfiler(const QString &root, const QStringList &args);

// Commands for tests and the sample installer.
int runUnplug(const QString &root, const QStringList &args);
int runPlug(const QString &root, const QStringList &args);
int runAttachVolume(const QString &root, const QStringList &args);
int runDetachVolume(const QString &root, const QStringList &args);
int runAddVolume(const QString &root, const QStringList &args);
int runRewriteDrive(const QString &root, const QStringList &args);
int runDiskutilFault(const QString &root, const QStringList &args);

void printOut(const QString &text);
void printErr(const QString &text);

} // namespace macsim
