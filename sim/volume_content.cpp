#include "sim/volume_content.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace macsim {

void writeTextFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

void moveFolderContent(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    const QDir source(from);
    const QStringList entries =
        source.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries)
        QDir().rename(from + QLatin1Char('/') + entry, to + QLatin1Char('/') + entry);
}

void emptyFolder(const QString &path)
{
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
}

void setTreeWritable(const QString &path, bool writable)
{
    const QFileDevice::Permissions write =
        QFileDevice::WriteOwner | QFileDevice::WriteUser | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    auto apply = [&](const QString &p) {
        const QFileInfo info(p);
        if (info.isSymLink())
            return;
        QFileDevice::Permissions perms = info.permissions();
        perms = writable ? (perms | QFileDevice::WriteOwner | QFileDevice::WriteUser) : (perms & ~write);
        QFile::setPermissions(p, perms);
    };
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList all;
    while (it.hasNext())
        all << it.next();
    // Folders are made writable before their content and read-only after it.
    if (writable) {
        apply(path);
        for (const QString &p : all)
            apply(p);
    } else {
        for (auto i = all.crbegin(); i != all.crend(); ++i)
            apply(*i);
        apply(path);
    }
}

qint64 folderSize(const QString &path)
{
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

bool looksLikeImage(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = f.read(512);
    if (header.size() < 512)
        return false;
    // ustar magic, or the end-of-archive block of an empty archive.
    if (header.mid(257, 5) == "ustar")
        return true;
    return header == QByteArray(512, '\0');
}

namespace {

bool runTar(const QStringList &arguments, QString *error)
{
    QProcess tar;
    tar.setProcessChannelMode(QProcess::MergedChannels);
    tar.start(QStringLiteral("tar"), arguments);
    if (!tar.waitForStarted() || !tar.waitForFinished(-1)) {
        *error = QStringLiteral("tar could not run: %1").arg(tar.errorString());
        return false;
    }
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        *error = QString::fromLocal8Bit(tar.readAll()).trimmed();
        return false;
    }
    return true;
}

} // namespace

bool unpackImage(const QString &file, const QString &target, QString *error)
{
    return runTar({QStringLiteral("-xf"), file, QStringLiteral("-C"), target, QStringLiteral("--no-same-owner")},
                  error);
}

bool packImage(const QString &folder, const QStringList &entries, const QString &file, QString *error)
{
    QStringList arguments{QStringLiteral("--format=ustar"), QStringLiteral("-cf"), file, QStringLiteral("-C"),
                          folder};
    arguments << entries;
    return runTar(arguments, error);
}

QString imageVolumeName(const QString &file)
{
    QString name = QFileInfo(file).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    return name.isEmpty() ? QStringLiteral("untitled") : name;
}

namespace {

QByteArray infoPlist(const QString &version)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>CFBundleName</key>\n\t<string>TAVIK VOQ</string>\n"
                          "\t<key>CFBundleShortVersionString</key>\n\t<string>%1</string>\n"
                          "</dict>\n</plist>\n")
        .arg(version)
        .toUtf8();
}

} // namespace

void writeFreshVolume(const QString &mountPoint, const QString &volumeName, const QString &version)
{
    if (volumeName.contains(QLatin1String("TAVIK VOQ")) || volumeName.contains(QLatin1String("TAVIK_VOQ"))) {
        writeTextFile(mountPoint + "/TAVIK_VOQ.app/Contents/Info.plist", infoPlist(version));
        writeTextFile(mountPoint + "/TAVIK_VOQ.app/Contents/MacOS/TAVIK_VOQ", "#!/bin/sh\necho TAVIK VOQ\n");
        writeTextFile(mountPoint + "/TAVIK_VOQ_Configurations/settings.json",
                      QStringLiteral("{\n  \"version\": \"%1\",\n  \"defaults\": true\n}\n").arg(version).toUtf8());
    } else {
        writeTextFile(mountPoint + "/mode.txt", QStringLiteral("%1 %2\n").arg(volumeName, version).toUtf8());
    }
}

void writeOperatorVolume(const QString &mountPoint, const QString &version, const QString &site)
{
    writeTextFile(mountPoint + "/TAVIK_VOQ.app/Contents/Info.plist", infoPlist(version));
    writeTextFile(mountPoint + "/TAVIK_VOQ.app/Contents/MacOS/TAVIK_VOQ", "#!/bin/sh\necho TAVIK VOQ\n");
    writeTextFile(mountPoint + "/TAVIK_VOQ_Configurations/settings.json",
                  "{\n  \"version\": \"" + version.toUtf8() + "\",\n  \"site\": \"" + site.toUtf8() + "\"\n}\n");
    writeTextFile(mountPoint + "/TAVIK_VOQ_Configurations/.calibration", "offset=0.0042\n");
    writeTextFile(mountPoint + "/TAVIK_VOQ_Configurations/Operators/crew list.txt", "A. Field\nB. Survey\n");
    writeTextFile(mountPoint + "/Field Notes/2026-11-30 survey.txt", "Survey notes of the operator.\n");
    writeTextFile(mountPoint + "/Field Notes/100% complete.txt", "A name with a percent sign.\n");
}

} // namespace macsim
