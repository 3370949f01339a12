#pragma once

// Shared by the test programs: real macOS output, and simulated Macs and
// release servers in temporary folders.

#include "platform/mac_tools.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

// Writes a file, making its folders.
inline void writeFile(const QString &path, const QByteArray &content = "data")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The tool output of a fixture file: everything after its "# ---" line.
inline QString fixture(const QString &name)
{
    QFile file(QStringLiteral(TAVIK_SOURCE_DIR "/tests/fixtures/macos/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    const int marker = text.indexOf(QLatin1String("# ---\n"));
    return marker < 0 ? text : text.mid(marker + 6);
}

// Collects what is written to Qt's message log while it lives, so a test can
// check that a line is absent as well as present.
class MessageCapture
{
public:
    MessageCapture() : previous(qInstallMessageHandler(&MessageCapture::collect)) { current() = this; }
    ~MessageCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    // The messages that contain the text, in the order they were written.
    QStringList containing(const QString &text) const { return messages.filter(text); }

    QStringList messages;

private:
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (current())
            current()->messages << message;
    }
    QtMessageHandler previous;
};

// The environment for a child copy of a test program that ends the process
// with exit(): the windows it leaves behind are not leaks of the program's, so
// a leak-checking build must not fail the child for them.
inline QProcessEnvironment exitingChildEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("detect_leaks=0"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// The processes whose command line holds the text (to show none is left).
inline QStringList processesMentioning(const QString &text)
{
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found << pid;
    }
    return found;
}

inline QString macsimPath() { return QStringLiteral(TAVIK_BINARY_DIR "/sim/macsim"); }
inline QString releaseServerPath() { return QStringLiteral(TAVIK_BINARY_DIR "/sim/release-server"); }

struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString how; // how the tool ended, for a test's message
};

// Runs a program to its end, outside the updater's own runner.
inline ToolRun runTool(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory = QString())
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(600000);
    ToolRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (process.error() == QProcess::FailedToStart)
        run.how = QStringLiteral("could not be started: ") + process.errorString();
    else if (process.exitStatus() == QProcess::CrashExit)
        run.how = QStringLiteral("ended by signal %1").arg(process.exitCode());
    else if (!finished && process.state() != QProcess::NotRunning)
        run.how = QStringLiteral("did not end within 10 minutes");
    else
        run.how = QStringLiteral("exit status %1").arg(process.exitCode());
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The macOS releases every scenario runs on: the older output forms and the current ones.
inline QList<int> macosEras() { return {12, 15}; }

// A simulated Mac laid out from a scenario, made the current machine of this
// process (TAVIK_SIM_ROOT and PATH) while it lives.
class SimulatedMac
{
public:
    // macos picks the output forms of the machine's tools: 12 (older) or 15 (current).
    explicit SimulatedMac(const QString &scenario, int macos = 15)
    {
        root = QDir(dir.path()).canonicalPath() + QStringLiteral("/mac");
        const ToolRun run = runTool(macsimPath(), {QStringLiteral("scenario"), scenario, root,
                                                   QStringLiteral("--macos"), QString::number(macos)});
        ready = run.exitCode == 0;
        if (!ready)
            qWarning("macsim scenario failed (%s): %s", qPrintable(run.how), run.err.constData());
        savedPath = qgetenv("PATH");
        savedRoot = qgetenv("TAVIK_SIM_ROOT");
        qputenv("TAVIK_SIM_ROOT", QFile::encodeName(root));
        qputenv("PATH", QFile::encodeName(root + QStringLiteral("/bin")) + ':' + savedPath);
    }
    ~SimulatedMac()
    {
        qputenv("PATH", savedPath);
        if (savedRoot.isNull())
            qunsetenv("TAVIK_SIM_ROOT");
        else
            qputenv("TAVIK_SIM_ROOT", savedRoot);
    }

    // Runs one of the machine's tools (mount, df, diskutil, hdiutil, SetFile, macsim).
    ToolRun tool(const QString &name, const QStringList &arguments = QStringList()) const
    {
        return runTool(root + QStringLiteral("/bin/") + name, arguments);
    }
    // The path the updater runs one of the Mac's tools by on this machine.
    QString toolPath(mac_tools::Tool which) const { return root + QString::fromLatin1(mac_tools::path(which)); }
    // Puts a script where the updater runs one of the Mac's tools.
    bool replaceTool(mac_tools::Tool which, const QByteArray &script) const
    {
        const QString path = toolPath(which);
        QFile::remove(path);
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(script) == script.size()
               && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadOther | QFileDevice::ExeOther);
    }
    QString volumes() const { return root + QStringLiteral("/Volumes"); }
    QString tmp() const { return root + QStringLiteral("/private/var/tmp"); }
    QString scratch() const { return dir.path(); }
    // A home folder of this machine's operator, for runs of the application.
    QString home() const { return dir.path() + QStringLiteral("/home"); }

    QTemporaryDir dir;
    QString root;
    bool ready = false;

private:
    QByteArray savedPath;
    QByteArray savedRoot;
};

// Holds the installer of a sample release on this machine after one of its
// steps, for as long as this lives or until released: the installer waits on
// the lock of the machine's installer-hold file, which names the step, so a
// test acts while the installer surely runs and lets it go on once its act
// has shown its effect. The lock is not handed to the programs the test starts.
class InstallerHold
{
public:
    InstallerHold(const SimulatedMac &mac, int step)
    {
        const QString path = mac.root + QStringLiteral("/.macsim/installer-hold");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(step) + '\n') <= 0)
            return;
        file.close();
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~InstallerHold() { release(); }
    InstallerHold(const InstallerHold &) = delete;
    InstallerHold &operator=(const InstallerHold &) = delete;

    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool held = false;

private:
    int fd = -1;
};

// The sizes of the regular files below root, by path relative to it.
inline QMap<QString, qint64> fileSizes(const QString &root)
{
    QMap<QString, qint64> sizes;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        sizes.insert(QDir(root).relativeFilePath(path), QFileInfo(path).size());
    }
    return sizes;
}

inline qint64 sumOf(const QMap<QString, qint64> &sizes)
{
    qint64 total = 0;
    for (const qint64 size : sizes)
        total += size;
    return total;
}

// What the backup and the restore of an update with the sample release copy
// from the main volume at mainVolume: every file, and those of the
// operator's files that the release does not write again.
struct CopyTotals
{
    qint64 backup = 0;
    qint64 restore = 0;
};
inline CopyTotals sampleReleaseCopyTotals(const QString &mainVolume)
{
    QMap<QString, qint64> sizes = fileSizes(mainVolume);
    CopyTotals totals;
    totals.backup = sumOf(sizes);
    for (const char *ownFile : {"TAVIK_VOQ.app/Contents/Info.plist", "TAVIK_VOQ.app/Contents/MacOS/TAVIK_VOQ",
                                "TAVIK_VOQ_Configurations/settings.json"})
        sizes.remove(QString::fromLatin1(ownFile));
    totals.restore = sumOf(sizes);
    return totals;
}

} // namespace testsupport
