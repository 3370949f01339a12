// tavik-update, end to end: the command-line updater runs as a child process
// against a simulated Mac and the local release server (which signs its
// release list with the simulator's test key). Each case checks the exit
// status, what it printed, the drive afterwards and the backup.

#include "testsupport.h"
#include "core/base/progress_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <functional>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

// Eight lines with an escape sequence and a bell in the first: the question
// shows six lines, without the control characters.
const QString kOlderNotes = QStringLiteral("Line 1 \x1b[2J cleared\a\nLine 2\nLine 3\n\nLine 4\nLine 5\nLine 6\nLine 7\nLine 8");

QString updatePath()
{
    return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-update");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject driveSettings(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

QProcessEnvironment cliEnvironment(const SimulatedMac &mac, const QString &serverRoot)
{
    QDir().mkpath(mac.home());
    QProcessEnvironment env = exitingChildEnvironment();
    env.insert("HOME", mac.home());
    env.insert("TAVIK_SIM_ROOT", mac.root);
    env.insert("PATH", mac.root + "/bin:" + qEnvironmentVariable("PATH"));
    env.insert("TAVIK_RELEASE_SERVER_ROOT", serverRoot);
    env.remove("TAVIK_VOQ_OFFLINE_DMG");
    return env;
}

struct CliRun
{
    int status = -1; // the exit status; 128 plus the signal's number when a signal ended it
    QByteArray out;
    QByteArray err;
    QByteArray tty;  // what it wrote on its terminal
    // Standard output, then standard error (errors and warnings go there).
    QByteArray printed() const { return out + "\n" + err; }
};

// tavik-update in a session of its own: with a terminal (a pseudo-terminal
// whose other end the test holds, typed on and read) or with none at all, so
// that it never reaches the terminal the tests themselves may run in.
class Child
{
public:
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {master, outFd, errFd})
            if (fd >= 0)
                ::close(fd);
    }

    // errorsToNull: standard error goes to /dev/null; outputToTerminal:
    // standard output is the terminal too.
    bool start(const QStringList &arguments, const QProcessEnvironment &env, bool withTerminal, bool errorsToNull = false,
               bool outputToTerminal = false)
    {
        QByteArray slaveName;
        if (withTerminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
                return false;
            slaveName = ::ptsname(master);
        }
        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
            return false;
        QList<QByteArray> argv{QFile::encodeName(updatePath())};
        for (const QString &argument : arguments)
            argv << argument.toUtf8();
        QList<QByteArray> envp;
        for (const QString &entry : env.toStringList())
            envp << entry.toUtf8();
        std::vector<char *> argvp;
        for (QByteArray &a : argv)
            argvp.push_back(a.data());
        argvp.push_back(nullptr);
        std::vector<char *> envpp;
        for (QByteArray &e : envp)
            envpp.push_back(e.data());
        envpp.push_back(nullptr);
        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            ::setsid();
            const int devNull = ::open("/dev/null", O_RDWR);
            // The first terminal a session leader opens becomes its controlling terminal.
            const int input = withTerminal ? ::open(slaveName.constData(), O_RDWR) : devNull;
            ::dup2(input, 0);
            ::dup2(outputToTerminal && withTerminal ? input : outPipe[1], 1);
            ::dup2(errorsToNull ? devNull : errPipe[1], 2);
            ::execve(argvp[0], argvp.data(), envpp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
        return true;
    }

    // Reads until the text has come on the terminal or standard output (or
    // nothing came for 30 seconds, or the program ended); whether it came.
    bool readUntil(const QByteArray &text)
    {
        QElapsedTimer quiet;
        quiet.start();
        while (!run.tty.contains(text) && !run.out.contains(text)) {
            if (readSome(200))
                quiet.restart();
            if (ended() || quiet.elapsed() > 30000)
                return run.tty.contains(text) || run.out.contains(text);
        }
        return true;
    }

    void type(const QByteArray &text)
    {
        if (master >= 0 && ::write(master, text.constData(), size_t(text.size())) != text.size())
            qWarning("could not type on the terminal");
    }

    void signal(int number) { ::kill(pid, number); }

    // Reads to the end; a run that prints nothing for 30 seconds has stopped
    // making progress and is ended, so that one hung run does not hold the suite.
    CliRun finish()
    {
        QElapsedTimer quiet;
        quiet.start();
        while (!ended()) {
            if (readSome(200))
                quiet.restart();
            if (quiet.elapsed() > 30000) {
                qWarning("tavik-update printed nothing for 30 s; ended");
                ::kill(pid, SIGKILL);
            }
        }
        while (readSome(0)) {
        }
        return run;
    }

    pid_t pid = -1;
    CliRun run;

private:
    // Reads what is there within ms; whether anything came.
    bool readSome(int ms)
    {
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(fds, 3, ms) <= 0)
            return false;
        bool any = false;
        QByteArray *into[3] = {&run.out, &run.err, &run.tty};
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, int(n));
                any = true;
            } else if (i < 2) {
                ::close(fds[i].fd);
                (i == 0 ? outFd : errFd) = -1;
            } else {
                // The terminal's other end is closed once the program has ended.
                ::close(master);
                master = -1;
            }
        }
        return any;
    }

    bool ended()
    {
        if (pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return false;
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
    }

    int master = -1;
    int outFd = -1;
    int errFd = -1;
};

// Runs tavik-update to its end. With typed text it has a terminal, and the
// text is typed once it asks; without, it has no terminal at all.
CliRun runCli(const SimulatedMac &mac, const QString &serverRoot, const QStringList &arguments,
              const QByteArray &typed = QByteArray(),
              const std::function<void(QProcessEnvironment &)> &adjust = nullptr)
{
    QProcessEnvironment env = cliEnvironment(mac, serverRoot);
    if (adjust)
        adjust(env);
    Child child;
    if (!child.start(arguments, env, !typed.isEmpty()))
        return CliRun();
    if (!typed.isEmpty() && child.readUntil("to go on, anything else to stop: "))
        child.type(typed);
    return child.finish();
}

// The content of the volume ejected last: the simulated Mac keeps an ejected
// drive's content aside until it is plugged in again. Empty unless exactly
// one folder was put aside since those already known, which it adds to them.
QString ejectedVolume(const SimulatedMac &mac, QStringList *known)
{
    const QDir parked(mac.root + "/.macsim/parked");
    QStringList added;
    for (const QString &volume : parked.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (!known->contains(volume))
            added << volume;
    if (added.size() != 1)
        return QString();
    *known << added;
    return parked.filePath(added.first());
}

// Every line of a --json run as an object; a line that is not one fails.
QList<QJsonObject> events(const QByteArray &out, QString *bad)
{
    QList<QJsonObject> all;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject() || !document.object().contains("event")) {
            *bad = QString::fromUtf8(line);
            return all;
        }
        all << document.object();
    }
    return all;
}

// Starts tavik-update and reads its output until it prints marker (or 30
// seconds pass, or it ends); returns what it printed so far.
QByteArray startUntil(QProcess &process, const SimulatedMac &mac, const QString &serverRoot,
                      const QStringList &arguments, const QByteArray &marker)
{
    process.setProcessEnvironment(cliEnvironment(mac, serverRoot));
    process.start(updatePath(), arguments);
    process.waitForStarted();
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(marker) && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(500);
        out += process.readAllStandardOutput();
    }
    return out;
}

// The last event of this kind.
QJsonObject lastOf(const QList<QJsonObject> &all, const QString &kind)
{
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if ((*it)["event"] == kind)
            return *it;
    return QJsonObject();
}

// The backup folder a station's summary names, or an empty string.
QString keptFolderIn(const QString &summary)
{
    static const QRegularExpression folder("(/\\S+/TAVIK_IMAGER_BACKUP/VOQ(-\\d{8}-\\d{6}(-\\d+)?)?)(?![\\w-])");
    return folder.match(summary).captured(1);
}

// Reads the output (standard output unless told) until needle has come count
// times (or it printed nothing for 30 seconds, or it ended).
bool waitForOutput(QProcess &process, QByteArray *out, const QByteArray &needle, int count,
                   QProcess::ProcessChannel channel = QProcess::StandardOutput)
{
    // waitForReadyRead wakes for the channel read from.
    process.setReadChannel(channel);
    QElapsedTimer quiet;
    quiet.start();
    for (;;) {
        const QByteArray more =
            channel == QProcess::StandardOutput ? process.readAllStandardOutput() : process.readAllStandardError();
        if (!more.isEmpty())
            quiet.restart();
        *out += more;
        if (out->count(needle) >= count)
            return true;
        if (quiet.elapsed() > 30000 || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(200);
    }
}

// The lines of the one log the runs on this machine wrote.
QStringList logLines(const SimulatedMac &mac)
{
    const QDir folder(mac.home() + "/Desktop/TAVIKImagerUpdater_LOGS");
    const QStringList logs = folder.entryList({"*_Updater.log"}, QDir::Files);
    if (logs.size() != 1)
        return {QStringLiteral("%1 logs: %2").arg(logs.size()).arg(logs.join(' '))};
    return QString::fromUtf8(readAll(folder.filePath(logs.first()))).split('\n', Qt::SkipEmptyParts);
}

// Checks JSON values against the JSON Schema of the events
// (docs/events.schema.json). It knows the keywords that schema uses and
// refuses any other, so the schema cannot say more than is checked.
class SchemaCheck
{
public:
    explicit SchemaCheck(const QJsonObject &root)
        : root(root)
    {
    }

    // Empty when the value fits; otherwise where and why not.
    QString check(const QJsonValue &value) const { return check(value, root, QStringLiteral("event")); }

private:
    QString check(const QJsonValue &value, const QJsonObject &schema, const QString &at) const
    {
        static const QStringList annotations{"$schema", "$id", "$defs", "title", "description"};
        for (const QString &keyword : schema.keys()) {
            if (annotations.contains(keyword))
                continue;
            const QJsonValue rule = schema.value(keyword);
            QString why;
            if (keyword == "$ref")
                why = check(value, resolve(rule.toString()), at);
            else if (keyword == "oneOf")
                why = oneOf(value, rule.toArray(), at);
            else if (keyword == "type")
                why = typeOf(value, rule);
            else if (keyword == "const")
                why = value == rule ? QString() : QStringLiteral("is not %1").arg(text(rule));
            else if (keyword == "enum")
                why = rule.toArray().contains(value) ? QString() : QStringLiteral("is none of %1").arg(text(rule));
            else if (keyword == "pattern")
                why = !value.isString() || QRegularExpression(rule.toString()).match(value.toString()).hasMatch()
                          ? QString()
                          : QStringLiteral("does not match %1").arg(rule.toString());
            else if (keyword == "minimum")
                why = !value.isDouble() || value.toDouble() >= rule.toDouble() ? QString()
                                                                               : QStringLiteral("is under the minimum");
            else if (keyword == "required") {
                for (const QJsonValue &name : rule.toArray())
                    if (value.isObject() && !value.toObject().contains(name.toString()))
                        why += QStringLiteral("lacks %1; ").arg(name.toString());
            } else if (keyword == "properties") {
                const QJsonObject properties = rule.toObject();
                const QJsonObject object = value.toObject();
                for (const QString &name : object.keys())
                    if (properties.contains(name) && why.isEmpty())
                        why = check(object.value(name), properties.value(name).toObject(), at + "." + name);
                if (!why.isEmpty())
                    return why;
            } else if (keyword == "additionalProperties") {
                if (rule.toBool(true) == false && value.isObject()) {
                    const QJsonObject properties = schema.value("properties").toObject();
                    for (const QString &name : value.toObject().keys())
                        if (!properties.contains(name))
                            why += QStringLiteral("has %1, which the schema does not name; ").arg(name);
                }
            } else {
                return QStringLiteral("the schema uses %1, which this check does not know").arg(keyword);
            }
            if (!why.isEmpty())
                return at + " " + why;
        }
        return QString();
    }

    QJsonObject resolve(const QString &reference) const
    {
        const QString prefix = QStringLiteral("#/$defs/");
        return reference.startsWith(prefix) ? root.value("$defs").toObject().value(reference.mid(prefix.size())).toObject()
                                            : QJsonObject{{"not-resolved", reference}};
    }

    QString oneOf(const QJsonValue &value, const QJsonArray &choices, const QString &at) const
    {
        int fits = 0;
        QStringList whyNot;
        for (const QJsonValue &choice : choices) {
            const QString why = check(value, choice.toObject(), at);
            if (why.isEmpty())
                ++fits;
            // The reason of the choice meant for this event, when there is one.
            else if (value.isObject() && choice.toObject().value("$ref").toString().endsWith("/" + value.toObject().value("event").toString()))
                whyNot.prepend(why);
            else
                whyNot << why;
        }
        if (fits == 1)
            return QString();
        return fits == 0 ? QStringLiteral("fits no choice: ") + whyNot.value(0) : QStringLiteral("fits several choices");
    }

    static QString typeOf(const QJsonValue &value, const QJsonValue &rule)
    {
        const QString type = rule.toString();
        const bool fits = (type == "string" && value.isString()) || (type == "boolean" && value.isBool())
                          || (type == "object" && value.isObject()) || (type == "array" && value.isArray())
                          || (type == "null" && value.isNull()) || (type == "number" && value.isDouble())
                          || (type == "integer" && value.isDouble() && value.toDouble() == std::floor(value.toDouble()));
        return fits ? QString() : QStringLiteral("is not of type %1").arg(type);
    }

    static QString text(const QJsonValue &value)
    {
        return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
    }

    QJsonObject root;
};

const SchemaCheck &eventSchema()
{
    static const SchemaCheck schema(
        QJsonDocument::fromJson(readAll(QStringLiteral(TAVIK_SOURCE_DIR "/docs/events.schema.json"))).object());
    return schema;
}

// Every event checked against the schema; empty when all fit.
QString schemaViolations(const QList<QJsonObject> &all)
{
    QStringList violations;
    for (const QJsonObject &event : all) {
        const QString why = eventSchema().check(event);
        if (!why.isEmpty())
            violations << why + "\n  in " + QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)).left(400);
    }
    return violations.join('\n');
}

// The "Log: PATH" line of a text run.
QString logPathIn(const QByteArray &out)
{
    static const QRegularExpression line("^Log: (.+)$", QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(out)).captured(1);
}

// Control characters that must never reach a terminal raw: ESC, BEL, DEL and
// C1's CSI in UTF-8.
bool holdsRawControls(const QByteArray &text)
{
    return text.contains('\x1b') || text.contains('\x07') || text.contains('\x7f') || text.contains("\xc2\x9b");
}
} // namespace

class TestUpdateCli : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo::exists(updatePath()));
        QVERIFY(work.isValid());
        // Each installer's steps take no time; "slow" has six, and a case that
        // acts while it runs holds it after the second (InstallerHold).
        // "idle" says it succeeded but writes nothing onto the drive.
        // "throttled" is served at 4 KB a second: its download takes long
        // enough to be stopped. (Each server has a release folder of its own:
        // starting a server rewrites the addresses in its folder's list.)
        for (const QString &name : {QStringLiteral("good"), QStringLiteral("fails"), QStringLiteral("slow"),
                                    QStringLiteral("idle"), QStringLiteral("throttled")}) {
            QStringList arguments{"release", work.path() + "/" + name, "--version", "5.0.0", "--steps",
                                  name == "slow" ? "6" : "2", "--step-ms", "0"};
            if (name == "fails")
                arguments << "--exit-code" << "252";
            if (name == "idle")
                arguments << "--no-rewrite";
            const ToolRun run = runTool(macsimPath(), arguments);
            QVERIFY2(run.exitCode == 0, run.err.constData());
            if (name == "throttled")
                qputenv("RELEASE_SERVER_RATE", "4k");
            const ToolRun server =
                runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
            qunsetenv("RELEASE_SERVER_RATE");
            QVERIFY2(server.exitCode == 0, server.err.constData());
            servers.insert(name, QString::fromUtf8(server.out).trimmed());
        }
        // The release image with its signed list beside it, the same image
        // alone, and with a named pipe as the list's signature.
        for (const QString &folder : {QStringLiteral("beside"), QStringLiteral("alone"), QStringLiteral("pipe")}) {
            QVERIFY(QDir().mkpath(work.path() + "/" + folder));
            QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg",
                                work.path() + "/" + folder + "/TAVIK_Imager_5.0.0.dmg"));
        }
        for (const QString &file : {QStringLiteral("downloads.json"), QStringLiteral("downloads.json.sig")})
            QVERIFY(QFile::copy(work.path() + "/good/" + file, work.path() + "/beside/" + file));
        QVERIFY(QFile::copy(work.path() + "/good/downloads.json", work.path() + "/pipe/downloads.json"));
        QCOMPARE(::mkfifo(QFile::encodeName(work.path() + "/pipe/downloads.json.sig").constData(), 0644), 0);

        // Release lists that are genuinely signed and still must not be used
        // as they are: an older release than the drive's 4.2.0 with long notes,
        // a list past its expiry, and the testing build offered as a stable image.
        QVERIFY(runTool(macsimPath(), {"release", work.path() + "/older", "--version", "3.9.0", "--steps", "1",
                                       "--step-ms", "0", "--sequence", "3", "--notes", kOlderNotes})
                    .exitCode == 0);
        QVERIFY(runTool(macsimPath(), {"release", work.path() + "/expired", "--version", "5.0.0", "--steps", "1",
                                       "--step-ms", "0"})
                    .exitCode == 0);
        qputenv("RELEASE_SERVER_VALID_DAYS", "-1");
        const ToolRun expired = runTool(releaseServerPath(), {"start", work.path() + "/expired", work.path() + "/server-expired"});
        qunsetenv("RELEASE_SERVER_VALID_DAYS");
        QVERIFY2(expired.exitCode == 0, expired.err.constData());
        servers.insert("expired", QString::fromUtf8(expired.out).trimmed());
        const ToolRun older = runTool(releaseServerPath(), {"start", work.path() + "/older", work.path() + "/server-older"});
        QVERIFY2(older.exitCode == 0, older.err.constData());
        servers.insert("older", QString::fromUtf8(older.out).trimmed());
        QVERIFY(QDir().mkpath(work.path() + "/testing-beside"));
        QVERIFY(QFile::copy(work.path() + "/good/testing/TAVIK_Imager_5.0.0-testing.dmg",
                            work.path() + "/testing-beside/TAVIK_Imager_5.0.0-testing.dmg"));
        for (const QString &file : {QStringLiteral("downloads.json"), QStringLiteral("downloads.json.sig")})
            QVERIFY(QFile::copy(work.path() + "/good/" + file, work.path() + "/testing-beside/" + file));
    }

    void cleanupTestCase()
    {
        for (const QString &name : servers.keys())
            runTool(releaseServerPath(), {"stop", work.path() + "/server-" + name});
    }

    void update_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("arguments"); // IMAGE/ stands for the test's folder
        QTest::addColumn<QByteArray>("typed");      // on standard input
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("printed");       // in the output
        QTest::addColumn<QString>("driveAfter");    // installed, untouched
        QTest::addColumn<QString>("denyRead");      // the volume macOS does not let the updater read

        QTest::newRow("online, --yes with the drive found") << "good" << QStringList{"--online", "--yes", "--drive", "disk4"}
                                                             << QByteArray() << 0
                                                             << "Result: updated (exit status 0)" << "installed" << "";
        QTest::newRow("online, confirmed on the terminal") << "good" << QStringList{"--online"} << QByteArray("disk4\n")
                                                            << 0 << "Confirmed: typed on the terminal" << "installed" << "";
        QTest::newRow("online, not confirmed on the terminal")
            << "good" << QStringList{"--online"} << QByteArray("no\n") << 10
            << "Result: declined (exit status 10): not confirmed; nothing was written" << "untouched" << "";
        QTest::newRow("--yes with another --drive: refused")
            << "good" << QStringList{"--online", "--yes", "--drive", "disk9"} << QByteArray() << 10
            << "--drive disk9 does not name the drive found (disk4); nothing was written" << "untouched" << "";
        QTest::newRow("offline, signed list beside the image")
            << "good" << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 0 << "Result: updated" << "installed" << "";
        // The image is read once, into the private copy that is hashed and
        // attached; that read is shown as the digest's progress.
        QTest::newRow("offline, the image's read shown")
            << "good" << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 0 << "\ndigest: 61.4 KB of 61.4 KB\n" << "installed" << "";
        QTest::newRow("offline, unknown origin, not accepted")
            << "good" << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 10 << "--accept-unverified-image was not given; nothing was written" << "untouched" << "";
        QTest::newRow("offline, unknown origin, accepted")
            << "good"
            << QStringList{"--offline", "IMAGE/alone/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4",
                           "--accept-unverified-image"}
            << QByteArray() << 0 << "Result: updated" << "installed" << "";
        // Never waited on: the run goes on and says what it refused.
        QTest::newRow("offline, a named pipe as the signature beside the image")
            << "good" << QStringList{"--offline", "IMAGE/pipe/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << 10
            << "pipe/downloads.json.sig is a named pipe (FIFO), not a file: remove it and put the file itself there"
            << "untouched" << "";
        QTest::newRow("installer fails: data back on the drive")
            << "fails" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 20
            << "Result: failed-data-on-drive (exit status 20): The update failed: Process returned exit code 252"
            << "failed" << "";
        QTest::newRow("macOS denies reading the drive")
            << "good" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 10
            << "Nothing was written to the drive: the backup failed before anything was.\n\nTo allow it, open "
               "System Settings › Privacy & Security › Files and Folders and turn on \"Removable Volumes\" for "
               "TAVIK Imager Updater"
            << "untouched" << "TAVIK VOQ";
        QTest::newRow("offline, the image and the drive given as --option=value")
            << "good" << QStringList{"--offline=IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive=disk4"}
            << QByteArray() << 0 << "Result: updated (exit status 0)" << "installed" << "";
        QTest::newRow("the release server cannot be reached")
            << "closed" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray() << 10
            << "Result: refused (exit status 10): The download failed: " << "untouched" << "";
        QTest::newRow("usage: --yes without --drive") << "good" << QStringList{"--online", "--yes"} << QByteArray()
                                                       << 64 << "" << "untouched" << "";
        QTest::newRow("usage: no update type") << "good" << QStringList{"--testing"} << QByteArray() << 64 << ""
                                               << "untouched" << "";
        QTest::newRow("usage: image missing") << "good" << QStringList{"--offline", "IMAGE/none.dmg"} << QByteArray()
                                              << 64 << "" << "untouched" << "";
    }

    void update()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, typed);
        QFETCH(int, status);
        QFETCH(QString, printed);
        QFETCH(QString, driveAfter);
        QFETCH(QString, denyRead);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        if (!denyRead.isEmpty())
            writeFile(mac.root + "/.macsim/deny-read", denyRead.toUtf8());
        for (QString &argument : arguments)
            argument.replace("IMAGE/", work.path() + "/");
        // Nothing listens on the discard port of this machine.
        const QString serverRoot = server == "closed" ? QStringLiteral("http://127.0.0.1:9") : servers.value(server);
        const CliRun run = runCli(mac, serverRoot, arguments, typed);
        QCOMPARE(run.status, status);
        if (server == "closed") {
            // The download's own words, once as the error and once in the result.
            static const QRegularExpression error("^error: (.+)$", QRegularExpression::MultilineOption);
            const QString failure = error.match(QString::fromUtf8(run.err)).captured(1);
            QVERIFY2(!failure.isEmpty(), run.err.constData());
            QVERIFY2(run.out.contains(("Result: refused (exit status 10): " + failure).toUtf8()), run.printed().constData());
        }
        QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
        if (!denyRead.isEmpty()) {
            // Beside the copy's error as it was, with what rsync printed.
            QVERIFY2(run.err.contains("The drive's data could not be backed up into"), run.err.constData());
            QVERIFY2(run.err.contains("unreadable directory: Operation not permitted"), run.err.constData());
            QVERIFY2(run.out.contains("Result: refused (exit status 10): the backup failed"), run.out.constData());
        }
        if (status == 64)
            QVERIFY2(run.err.contains("tavik-update: "), run.err.constData());
        // No image is left attached, nor its mount folder.
        const QByteArray mount = mac.tool("mount").out;
        QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
        QVERIFY(QDir(mac.tmp()).entryList({"mode_root_*"}, QDir::AllEntries | QDir::System).isEmpty());
        // Nor the private copy of an offline image.
        QCOMPARE(QDir(mac.tmp() + "/TAVIK_IMAGER_Updater").entryList({"image-*"}, QDir::AllEntries | QDir::System),
                 QStringList());
        const QJsonObject settings = driveSettings(mainVolume);
        if (driveAfter == "untouched") {
            QCOMPARE(settings["site"].toString(), QString("North field 7"));
            QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
        } else {
            QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                     QByteArray("Survey notes of the operator.\n"));
        }
        if (driveAfter == "installed")
            QCOMPARE(settings["version"].toString(), QString("5.0.0"));
    }

    void releaseTrust_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("arguments"); // IMAGE/ stands for the test's folder
        QTest::addColumn<QByteArray>("typed");      // on standard input
        QTest::addColumn<qint64>("seen");           // the newest stable list this Mac has used; 0: none
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("printed");   // in the output
        QTest::addColumn<QString>("versionAfter");  // the drive's release after the run

        const QStringList yes{"--online", "--yes", "--drive", "disk4"};
        const QString noDowngrade = "Refused: the image brings an older release than the drive carries and "
                                    "--allow-downgrade was not given; nothing was written";
        QTest::newRow("older release with --yes, no --allow-downgrade")
            << "older" << yes << QByteArray() << qint64(0) << 10
            << QStringList{"Install the older release 3.9.0 over 4.2.0?", noDowngrade,
                           "Result: refused (exit status 10): the older release 3.9.0 was not installed over 4.2.0; "
                           "nothing was written"}
            << "4.2.0";
        QTest::newRow("older release on the terminal, no --allow-downgrade")
            << "older" << QStringList{"--online"} << QByteArray("disk4\n") << qint64(0) << 10
            << QStringList{noDowngrade} << "4.2.0";
        QTest::newRow("older release with --allow-downgrade: asked on the terminal, notes shortened")
            << "older" << QStringList{"--online", "--allow-downgrade"} << QByteArray("disk4\n") << qint64(0) << 0
            << QStringList{"Confirmed: --allow-downgrade",
                           "Release on the drive now: 4.2.0\nRelease to be installed: 3.9.0\n\nWhat is new in 3.9.0:\n"
                           "Line 1 [2J cleared\nLine 2\nLine 3\nLine 4\nLine 5\nLine 6...\n\n",
                           "Result: updated (exit status 0)"}
            << "3.9.0";
        QTest::newRow("older release with --yes --allow-downgrade")
            << "older" << (yes + QStringList{"--allow-downgrade"}) << QByteArray() << qint64(0) << 0
            << QStringList{"Confirmed: --allow-downgrade", "Result: updated (exit status 0)"} << "3.9.0";
        QTest::newRow("list older than the newest used on this Mac")
            << "good" << yes << QByteArray() << qint64(7) << 10
            << QStringList{"it is older (sequence 1) than the newest this Mac has already seen for the stable channel "
                           "(sequence 7)"}
            << "4.2.0";
        QTest::newRow("expired list")
            << "expired" << yes << QByteArray() << qint64(0) << 10 << QStringList{"the release list is refused: it expired at"}
            << "4.2.0";
        QTest::newRow("testing build offered as the stable release")
            << "good"
            << QStringList{"--offline", "IMAGE/testing-beside/TAVIK_Imager_5.0.0-testing.dmg", "--yes", "--drive", "disk4"}
            << QByteArray() << qint64(0) << 10
            << QStringList{"names this image for the testing channel only, not for stable",
                           "--accept-unverified-image was not given; nothing was written"}
            << "4.2.0";
        QTest::newRow("usage: --allow-downgrade with --restore")
            << "good" << QStringList{"--restore", "IMAGE/none", "--drive", "disk4", "--allow-downgrade"} << QByteArray()
            << qint64(0) << 64 << QStringList() << "4.2.0";
    }

    void releaseTrust()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, typed);
        QFETCH(qint64, seen);
        QFETCH(int, status);
        QFETCH(QStringList, printed);
        QFETCH(QString, versionAfter);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        if (seen > 0) {
            const QString cache = mac.tmp() + "/TAVIK_IMAGER_Updater";
            QVERIFY(QDir().mkpath(cache));
            QVERIFY(QFile::setPermissions(cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
            writeFile(cache + "/newest-release-lists.json", "{\"stable\": " + QByteArray::number(seen) + "}");
        }
        for (QString &argument : arguments)
            argument.replace("IMAGE/", work.path() + "/");
        const CliRun run = runCli(mac, servers.value(server), arguments, typed);
        QVERIFY2(run.status == status, run.out.constData());
        // The question is asked on the terminal, the rest printed.
        // The terminal ends its lines with CR LF.
        const QByteArray shown = QByteArray(run.tty).replace("\r\n", "\n") + "\n" + run.printed();
        for (const QString &text : printed)
            QVERIFY2(shown.contains(text.toUtf8()), shown.constData());
        // No control character of the notes reaches the terminal.
        QVERIFY2(!shown.contains('\x1b'), shown.constData());
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), versionAfter);
    }

    // What the drive connected after the installer is decides where the data
    // goes: only back onto the drive confirmed, told by its serial number, or,
    // where the Mac prints none, by its never having left.
    void driveAfterTheInstaller_data()
    {
        QTest::addColumn<int>("macos");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("afterInstaller"); // what happens on the Mac as the installer ends
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<bool>("dataBack");          // the data is back on the drive connected at the end

        const QString twin = "macsim unplug \"$1\"\n"
                             "macsim attach-volume \"TAVIK VOQ\" hfs --media \"Extreme SSD\" --size 64000000000 "
                             "--serial 4C5300TWIN02 --operator-data \"Twin site\"\n";
        const QString replug = "macsim unplug \"$1\"\nmacsim plug\n";
        for (int macos : macosEras()) {
            QTest::addRow("twin of another serial number, macOS %d", macos)
                << macos << "good" << twin << 30 << "USB serial number" << false;
            QTest::addRow("the same drive plugged in again, macOS %d", macos)
                << macos << "good" << replug << 0 << "Result: updated (exit status 0)" << true;
        }
        QTest::newRow("twin, no serial number printed") << 26 << "good" << twin << 30 << "prints no serial number"
                                                       << false;
        QTest::newRow("the same drive plugged in again, no serial number printed")
            << 26 << "good" << replug << 30 << "prints no serial number" << false;
        QTest::newRow("the drive stays, no serial number printed")
            << 26 << "good" << "" << 0 << "Result: updated (exit status 0)" << true;
        QTest::newRow("installer succeeds without installing")
            << 15 << "idle" << "" << 20 << "the drive carries the release 4.2.0, not 5.0.0" << true;
    }

    void driveAfterTheInstaller()
    {
        QFETCH(int, macos);
        QFETCH(QString, server);
        QFETCH(QString, afterInstaller);
        QFETCH(int, status);
        QFETCH(QString, printed);
        QFETCH(bool, dataBack);

        SimulatedMac mac("hfs-drive", macos);
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        // A file only the confirmed drive has.
        {
            QFile only(mainVolume + "/Field Notes/only on the confirmed drive.txt");
            QVERIFY(only.open(QIODevice::WriteOnly));
            only.write("confirmed drive\n");
        }
        if (!afterInstaller.isEmpty()) {
            QFile hook(mac.root + "/.macsim/after-installer.sh");
            QVERIFY(hook.open(QIODevice::WriteOnly));
            hook.write(afterInstaller.toUtf8());
        }
        const CliRun run = runCli(mac, servers.value(server), {"--online", "--yes", "--drive", "disk4"});
        QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
        QCOMPARE(run.status, status);

        const QString onlyFile = "/Field Notes/only on the confirmed drive.txt";
        const QJsonObject settings = driveSettings(mainVolume);
        if (afterInstaller.contains("Twin site")) {
            // The twin was never updated, and none of the confirmed drive's data went onto it.
            QCOMPARE(settings["site"].toString(), QString("Twin site"));
            // The result names no release: the drive read is not the one confirmed.
            QVERIFY2(!run.out.contains("\nRelease on the drive: "), run.out.constData());
            QCOMPARE(settings["version"].toString(), QString("4.2.0"));
            QVERIFY(!QFileInfo::exists(mainVolume + onlyFile));
        }
        if (dataBack) {
            QCOMPARE(readAll(mainVolume + onlyFile), QByteArray("confirmed drive\n"));
        } else {
            // Kept in the backup, and the last message says where.
            QCOMPARE(readAll(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ" + onlyFile), QByteArray("confirmed drive\n"));
            QVERIFY2(run.printed().contains("TAVIK_IMAGER_BACKUP/VOQ"), run.printed().constData());
        }
        if (status == 0)
            QCOMPARE(settings["version"].toString(), QString("5.0.0"));
    }

    // A backup the updater kept goes back onto the drive the operator names,
    // after the drive checks and the confirmation, and goes only once verified.
    void restoreKeptBackup_data()
    {
        QTest::addColumn<QString>("setup");       // how the backup came to be kept
        QTest::addColumn<QString>("folder");      // HOME/ stands for the operator's home folder
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<bool>("backOnDrive");
        QTest::addColumn<bool>("backupKept");

        const QString kept = "HOME/TAVIK_IMAGER_BACKUP/VOQ";
        const QStringList yes{"--drive", "disk4", "--yes"};
        // The updated drive comes back as disk5 while the twin is still disk4.
        QTest::newRow("after a twin took the drive's place") << "twin run" << kept
                                                             << QStringList{"--drive", "disk5", "--yes"} << QByteArray() << 0
                                                             << "the kept backup is back on the drive" << true << true;
        QTest::newRow("kept by hand, confirmed with --yes") << "kept" << kept << yes << QByteArray() << 0
                                                            << "the backup " << true << false;
        QTest::newRow("confirmed on the terminal") << "kept" << kept << QStringList{"--drive", "disk4"}
                                                   << QByteArray("disk4\n") << 0 << "Confirmed: typed on the terminal"
                                                   << true << false;
        QTest::newRow("not confirmed on the terminal") << "kept" << kept << QStringList{"--drive", "disk4"}
                                                       << QByteArray("no\n") << 10 << "not confirmed" << false << true;
        QTest::newRow("another drive named") << "kept" << kept << QStringList{"--drive", "disk9", "--yes"}
                                             << QByteArray() << 10 << "does not name the drive found" << false << true;
        QTest::newRow("a folder that is no kept backup") << "kept" << "HOME/Documents/VOQ" << yes << QByteArray() << 10
                                                         << "is not a backup the updater kept" << false << true;
        QTest::newRow("a link in the backup's place") << "link" << kept << yes << QByteArray() << 10
                                                      << "is not a folder (or is a link)" << false << true;
        QTest::newRow("usage: no --drive") << "kept" << kept << QStringList{"--yes"} << QByteArray() << 64 << ""
                                           << false << true;
        QTest::newRow("usage: with --online") << "kept" << kept << QStringList{"--online", "--drive", "disk4", "--yes"}
                                              << QByteArray() << 64 << "" << false << true;
    }

    void restoreKeptBackup()
    {
        QFETCH(QString, setup);
        QFETCH(QString, folder);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, typed);
        QFETCH(int, status);
        QFETCH(QString, printed);
        QFETCH(bool, backOnDrive);
        QFETCH(bool, backupKept);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const QString backupRoot = mac.home() + "/TAVIK_IMAGER_BACKUP";
        const QString onlyFile = "/Field Notes/only in the backup.txt";
        folder.replace("HOME/", mac.home() + "/");
        if (setup == "twin run") {
            // The drive is updated, a twin takes its place as the installer
            // ends, and the data stays in the backup.
            writeFile(mainVolume + onlyFile, "kept data\n");
            writeFile(mac.root + "/.macsim/after-installer.sh",
                      "macsim unplug \"$1\"\nmacsim attach-volume \"TAVIK VOQ\" hfs --media \"Extreme SSD\" "
                      "--size 64000000000 --serial 4C5300TWIN02\n");
            const CliRun failed = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
            QCOMPARE(failed.status, 30);
            QVERIFY2(failed.err.contains("tavik-update --restore \"" + backupRoot.toUtf8() + "/VOQ\" --drive diskN"),
                     failed.printed().constData());
            QVERIFY(QFile::remove(mac.root + "/.macsim/after-installer.sh"));
            // The updated drive comes back, the twin goes.
            QCOMPARE(mac.tool("macsim", {"plug"}).exitCode, 0);
            QCOMPARE(mac.tool("macsim", {"unplug", "disk4"}).exitCode, 0);
            // It was mounted while the twin held the name.
            mainVolume = mac.volumes() + "/TAVIK VOQ 1";
            QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
            QVERIFY(!QFileInfo::exists(mainVolume + onlyFile));
        } else {
            QVERIFY(QDir().mkpath(backupRoot));
            QVERIFY(QDir().mkpath(mac.home() + "/Documents/VOQ/Field Notes"));
            writeFile(mac.home() + "/Documents/VOQ" + onlyFile, "kept data\n");
            if (setup == "link") {
                QVERIFY(QFile::link(mac.home() + "/Documents/VOQ", backupRoot + "/VOQ"));
            } else {
                QVERIFY(QDir().mkpath(backupRoot + "/VOQ/Field Notes"));
                writeFile(backupRoot + "/VOQ" + onlyFile, "kept data\n");
            }
        }

        const CliRun run = runCli(mac, servers.value("good"), QStringList{"--restore", folder} + arguments, typed);
        QCOMPARE(run.status, status);
        QVERIFY2(run.printed().contains(printed.toUtf8()), run.printed().constData());
        QCOMPARE(readAll(mainVolume + onlyFile), backOnDrive ? QByteArray("kept data\n") : QByteArray());
        // The backup goes only when every file of it is on the drive as it is
        // kept; what the drive holds in another version stays in the backup.
        QCOMPARE(QFileInfo::exists(backupRoot + "/VOQ"), backupKept);
        // A folder that is no backup of the updater's is never touched.
        QCOMPARE(readAll(mac.home() + "/Documents/VOQ" + onlyFile),
                 setup == "twin run" ? QByteArray() : QByteArray("kept data\n"));
    }

    // The command line needs no window system: it links no Qt Gui or Widgets
    // and carries a whole update where no platform plugin can be loaded.
    void noWindowSystem()
    {
        for (const QString &tool : {updatePath(), QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe")}) {
            const ToolRun linked = runTool(QStringLiteral("ldd"), {tool});
            QCOMPARE(linked.exitCode, 0);
            QVERIFY2(linked.out.contains("libQt5Core"), linked.out.constData());
            QVERIFY2(!linked.out.contains("libQt5Gui") && !linked.out.contains("libQt5Widgets"),
                     linked.out.constData());
        }

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const auto noDisplay = [](QProcessEnvironment &env) {
            env.insert("QT_QPA_PLATFORM", "no-such-platform");
            env.remove("DISPLAY");
            env.remove("WAYLAND_DISPLAY");
        };
        // The probe reports the drive as it is.
        QProcess probe;
        QProcessEnvironment probeEnvironment = cliEnvironment(mac, servers.value("good"));
        noDisplay(probeEnvironment);
        probe.setProcessEnvironment(probeEnvironment);
        probe.start(QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-probe"), QStringList());
        QVERIFY(probe.waitForFinished(60000));
        const QByteArray probed = probe.readAllStandardOutput();
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QVERIFY2(probe.exitCode() == 0 && probed.contains("drive-node: /dev/disk4\n"), probed.constData());

        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"}, QByteArray(),
                                  noDisplay);
        QVERIFY2(run.out.contains("Result: updated (exit status 0)"), run.out.constData());
        QCOMPARE(run.status, 0);
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
    }

    // Nothing of the caller's environment reaches the Mac's tools or the
    // installer: tools of the same names first on PATH (sleep among them,
    // which the installer runs), a start-up file for the shell and preloaded
    // libraries. The installer's environment is written out by the simulated
    // Mac's hook as the installer ends.
    void callerEnvironmentStaysOutside()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString planted = mac.scratch() + "/planted";
        const QString marks = mac.scratch() + "/marks";
        QVERIFY(QDir().mkpath(marks));
        for (const char *tool : {"diskutil", "hdiutil", "mount", "df", "rsync", "system_profiler", "SetFile", "rm",
                                 "sh", "sleep", "macsim"}) {
            const QString path = planted + "/" + tool;
            writeFile(path, QStringLiteral("#!/bin/sh\ntouch '%1/%2'\nexit 0\n").arg(marks, tool).toUtf8());
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        writeFile(planted + "/startup.sh", QStringLiteral("touch '%1/startup-file'\n").arg(marks).toUtf8());
        writeFile(mac.root + "/.macsim/after-installer.sh",
                  QStringLiteral("env > '%1/installer-env'\n").arg(mac.scratch()).toUtf8());
        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"}, QByteArray(),
                                  [&](QProcessEnvironment &env) {
                                      env.insert("PATH", planted + ":" + env.value("PATH"));
                                      env.insert("BASH_ENV", planted + "/startup.sh");
                                      env.insert("ENV", planted + "/startup.sh");
                                      env.insert("LD_LIBRARY_PATH", planted);
                                      env.insert("DYLD_INSERT_LIBRARIES", planted + "/inserted.dylib");
                                      env.insert("TAVIK_CALLER_MARK", "from the caller");
                                  });
        QVERIFY2(run.out.contains("Result: updated (exit status 0)"), run.out.constData());
        QCOMPARE(run.status, 0);
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(), QString("5.0.0"));
        QCOMPARE(QDir(marks).entryList(QDir::Files), QStringList());

        const QStringList installerEnv =
            QString::fromUtf8(readAll(mac.scratch() + "/installer-env")).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!installerEnv.isEmpty());
        QStringList names;
        for (const QString &line : installerEnv)
            names << line.section('=', 0, 0);
        for (const QString &name : names)
            QVERIFY2(!name.startsWith("LD_") && !name.startsWith("DYLD_") && name != "BASH_ENV" && name != "ENV"
                         && name != "TAVIK_CALLER_MARK" && name != "TAVIK_RELEASE_SERVER_ROOT",
                     qPrintable(installerEnv.join('|')));
        const QString path = installerEnv.filter(QRegularExpression("^PATH=")).value(0);
        QCOMPARE(path, "PATH=" + mac.root + "/usr/bin:" + mac.root + "/bin:" + mac.root + "/usr/sbin:" + mac.root
                           + "/sbin:/usr/bin:/bin:/usr/sbin:/sbin");
        QVERIFY(installerEnv.contains("HOME=" + mac.home()));
        QVERIFY(installerEnv.contains("TAVIK_SIM_ROOT=" + mac.root));
    }

    // The log of a command-line run stands on its own: the header first,
    // every line stamped to the millisecond with the offset from UTC, no
    // entry and exit lines; a run that found no usable drive lists the
    // disks the updater saw.
    void logOfARefusedRun()
    {
        SimulatedMac mac("two-drives");
        QVERIFY(mac.ready);
        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
        QVERIFY2(run.status == 10, run.out.constData());
        const QStringList lines = logLines(mac);
        QVERIFY2(lines.size() > 6, qPrintable(lines.join('\n')));
        static const QRegularExpression stamped("^\\[TAVIK Imager Updater\\]\\[\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}"
                                                "\\.\\d{3}[+-]\\d{2}:\\d{2}\\]");
        for (const QString &line : lines) {
            QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
            QVERIFY2(!line.endsWith("]:-- Starts") && !line.endsWith("]:-- Ends") && !line.endsWith("]:-- End"),
                     qPrintable(line));
            QVERIFY2(!line.contains("count as missing"), qPrintable(line));
        }
        const QStringList header{"Updater version: ", "System version: ", "Release server: " + servers.value("good"),
                                 "Publisher key: built in (releases are verified), key ",
                                 "Front end: tavik-update (command line)"};
        for (int i = 0; i < header.size(); ++i)
            QVERIFY2(lines.at(i).section("]:-- ", 1).startsWith(header.at(i)), qPrintable(lines.at(i)));
        const QStringList seen = lines.filter("]:-- Disks the updater saw: ");
        QVERIFY2(!seen.isEmpty(), qPrintable(lines.join('\n')));
        QVERIFY2(seen.first().contains("/dev/disk4s2 at " + mac.volumes() + "/TAVIK VOQ")
                     && seen.first().contains("/dev/disk5s2 at " + mac.volumes() + "/TAVIK VOQ 1"),
                 qPrintable(seen.first()));
    }

    // Data nested deeper than the system's longest path: the backup is
    // refused before anything is copied, naming the path, and the run ends as
    // a refusal with the drive untouched.
    void dataPastThePathLimitIsRefused()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        // Twenty-five folders of 200 letters: past the 4096 bytes of this host.
        int fd = ::open(QFile::encodeName(mainVolume).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        const QByteArray level(200, 'n');
        for (int depth = 0; depth < 25; ++depth) {
            QCOMPARE(::mkdirat(fd, level.constData(), 0755), 0);
            const int inner = ::openat(fd, level.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = inner;
            QVERIFY(fd >= 0);
        }
        const int file = ::openat(fd, "deep notes.txt", O_WRONLY | O_CREAT, 0644);
        QVERIFY(file >= 0);
        QCOMPARE(::write(file, "deep\n", 5), ssize_t(5));
        ::close(file);
        ::close(fd);

        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4"});
        QCOMPARE(run.status, 10);
        QVERIFY2(run.out.contains("Result: refused (exit status 10): the backup failed: the drive holds a path too long "
                                  "to copy"),
                 run.out.constData());
        QVERIFY2(run.out.contains(QFile::encodeName(mainVolume + "/" + QString(level) + "/" + QString(level))),
                 run.out.constData());
        QVERIFY2(!run.out.contains("NOT on the drive"), run.out.constData());
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("North field 7"));
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("4.2.0"));
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
        // A tree this deep is more than the temporary folder's clean-up removes.
        QCOMPARE(runTool("/bin/rm", {"-rf", mainVolume + "/" + QString(level)}).exitCode, 0);
    }

    void jsonEvents()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const CliRun run = runCli(mac, servers.value("good"), {"--online", "--yes", "--drive", "disk4", "--json"});
        QCOMPARE(run.status, 0);
        QString bad;
        const QList<QJsonObject> all = events(run.out, &bad);
        QVERIFY2(bad.isEmpty(), qPrintable("not a JSON event: " + bad));
        QStringList kinds;
        for (const QJsonObject &event : all)
            if (!kinds.contains(event["event"].toString()))
                kinds << event["event"].toString();
        for (const char *kind : {"status", "progress", "question", "answer", "installer", "message", "result"})
            QVERIFY2(kinds.contains(kind), qPrintable(kinds.join(',')));
        QStringList progressPhases;
        for (const QJsonObject &event : all)
            if (event["event"] == "progress" && !progressPhases.contains(event["phase"].toString()))
                progressPhases << event["phase"].toString();
        QCOMPARE(progressPhases, (QStringList{"download", "digest", "backup", "restore"}));
        const QJsonObject question = *std::find_if(all.cbegin(), all.cend(), [](const QJsonObject &event) {
            return event["event"] == "question";
        });
        QCOMPARE(question["question"].toString(), QString("confirm-update"));
        QCOMPARE(question["drive"].toObject()["disk"].toString(), QString("disk4"));
        QVERIFY(!question["drive"].toObject()["volumeUuid"].toString().isEmpty());
        // The same confirmation as the window's: both releases named.
        QVERIFY2(question["text"].toString().contains("will be updated with\nTAVIK_Imager_5.0.0.dmg\n\n"
                                                      "Release on the drive now: 4.2.0\nRelease to be installed: 5.0.0"),
                 qPrintable(question["text"].toString()));
        bool stepSeen = false;
        for (const QJsonObject &event : all)
            stepSeen = stepSeen || (event["event"] == "installer" && event["step"].toInt() == 2 && event["of"].toInt() == 2);
        QVERIFY(stepSeen);
        QCOMPARE(all.last()["event"].toString(), QString("result"));
        QCOMPARE(all.last()["kind"].toString(), QString("updated"));
        QCOMPARE(all.last()["status"].toInt(), 0);
        // Every event fits the schema the README points to: "v": 1 and a time stamp on each.
        const QString violations = schemaViolations(all);
        QVERIFY2(violations.isEmpty(), qPrintable(violations));
        QStringList stamps;
        for (const QJsonObject &event : all)
            stamps << event["ts"].toString();
        QVERIFY2(std::is_sorted(stamps.cbegin(), stamps.cend()), qPrintable(stamps.join(' ')));
        // The result names the release read back from the drive, the backup
        // folder and the log.
        const QJsonObject result = all.last();
        QCOMPARE(result["release"].toString(), QString("5.0.0"));
        QCOMPARE(result["backupFolder"].toString(), mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ");
        QCOMPARE(result["backupKept"].toBool(), QFileInfo::exists(result["backupFolder"].toString()));
        QVERIFY2(readAll(result["log"].toString()).contains("The operator confirmed"), qPrintable(result["log"].toString()));
    }

    // The README's table of events names exactly the events of the schema.
    void readmeNamesEveryEvent()
    {
        const QJsonObject schema =
            QJsonDocument::fromJson(readAll(QStringLiteral(TAVIK_SOURCE_DIR "/docs/events.schema.json"))).object();
        QStringList inSchema;
        for (const QJsonValue &choice : schema["oneOf"].toArray())
            inSchema << choice.toObject()["$ref"].toString().section('/', -1);
        QVERIFY(inSchema.size() >= 10);
        QStringList inReadme;
        static const QRegularExpression row("^\\| `([a-z-]+)` \\|", QRegularExpression::MultilineOption);
        // The events' table only: the README has other tables of names.
        const QString readme = QString::fromUtf8(readAll(TAVIK_SOURCE_DIR "/README.md"));
        const int table = readme.indexOf(QStringLiteral("| Event | Fields |"));
        QVERIFY(table >= 0);
        const int tableEnd = readme.indexOf(QStringLiteral("\n\n"), table);
        QRegularExpressionMatchIterator rows = row.globalMatch(readme.mid(table, tableEnd < 0 ? -1 : tableEnd - table));
        while (rows.hasNext())
            inReadme << rows.next().captured(1);
        inSchema.sort();
        inReadme.sort();
        QCOMPARE(inReadme, inSchema);
    }

    void copyProgress_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("--json events") << true;
    }

    // The backup's and the restore's progress, against totals known from the
    // drive: the backup copies every file of the main volume, the restore
    // those of the operator's files that the release does not bring.
    void copyProgress()
    {
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const CopyTotals copied = sampleReleaseCopyTotals(mainVolume);
        const QMap<QString, qint64> totals{{"backup", copied.backup}, {"restore", copied.restore}};
        QVERIFY(totals["restore"] > 0 && totals["restore"] < totals["backup"] && totals["backup"] < 1000);

        QStringList arguments{"--online", "--yes", "--drive", "disk4"};
        if (json)
            arguments << "--json";
        const CliRun run = runCli(mac, servers.value("good"), arguments);
        QCOMPARE(run.status, 0);
        QVERIFY2(!run.out.contains('\r'), "progress lines rewrite themselves only on a terminal");
        QMap<QString, QList<qint64>> done;
        if (json) {
            QString bad;
            const QList<QJsonObject> all = events(run.out, &bad);
            QVERIFY2(bad.isEmpty(), qPrintable("not a JSON event: " + bad));
            for (const QJsonObject &event : all) {
                const QString phase = event["phase"].toString();
                if (event["event"] != "progress" || !totals.contains(phase))
                    continue;
                QCOMPARE(event["total"].toVariant().toLongLong(), totals[phase]);
                QVERIFY(event["left"].isString());
                done[phase] << event["done"].toVariant().toLongLong();
            }
        } else {
            static const QRegularExpression line("^(backup|restore): (.+) of (.+?)(\\. About .+ left)?$");
            for (const QByteArray &text : run.out.split('\n')) {
                const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
                if (!match.hasMatch())
                    continue;
                const QString phase = match.captured(1);
                QCOMPARE(match.captured(3), progress_text::bytes(totals[phase]));
                // The drive holds less than a kilobyte: amounts are told to the byte.
                static const QRegularExpression bytes("^(\\d+) bytes$");
                const QRegularExpressionMatch amount = bytes.match(match.captured(2));
                QVERIFY2(amount.hasMatch(), qPrintable(match.captured(2)));
                done[phase] << amount.captured(1).toLongLong();
            }
            // The image's download and digest are told in the same units.
            const QString image = progress_text::bytes(QFileInfo(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg").size());
            for (const char *phase : {"download", "digest"})
                QVERIFY2(run.out.contains(QStringLiteral("\n%1: %2 of %2\n").arg(phase, image).toUtf8()),
                         run.out.constData());
        }
        for (const QString &phase : totals.keys()) {
            const QList<qint64> amounts = done.value(phase);
            QVERIFY2(!amounts.isEmpty(), qPrintable(phase + " without progress:\n" + QString::fromUtf8(run.out)));
            QVERIFY2(std::is_sorted(amounts.cbegin(), amounts.cend()), qPrintable(phase));
            QCOMPARE(amounts.last(), totals[phase]);
            for (const qint64 amount : amounts)
                QVERIFY(amount <= totals[phase]);
        }
        QCOMPARE(readAll(mainVolume + "/Field Notes/100% complete.txt"), QByteArray("A name with a percent sign.\n"));
    }

    void stopBySignal_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("when");   // stopped once this is printed
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("result");
        const QByteArray asked = "Type disk4 to go on";
        QTest::newRow("Ctrl-C (SIGINT) at the question") << "good" << QStringList{"--online"} << asked << int(SIGINT)
                                                         << 130 << "Result: declined (exit status 130)";
        QTest::newRow("SIGTERM at the question") << "good" << QStringList{"--online"} << asked << int(SIGTERM) << 143
                                                 << "Result: declined (exit status 143)";
        QTest::newRow("Ctrl-C (SIGINT) during the download")
            << "throttled" << QStringList{"--online", "--yes", "--drive", "disk4"} << QByteArray("download: ")
            << int(SIGINT) << 130 << "Result: refused (exit status 130): the download was cancelled";
    }

    // A stop before the installer: nothing is written, the image is
    // ejected, and the status says which signal stopped the run.
    void stopBySignal()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, when);
        QFETCH(int, signal);
        QFETCH(int, status);
        QFETCH(QString, result);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        Child child;
        QVERIFY(child.start(arguments, cliEnvironment(mac, servers.value(server)), true));
        QVERIFY2(child.readUntil(when), (child.run.out + child.run.tty).constData());
        child.signal(signal);
        const CliRun run = child.finish();
        QCOMPARE(run.status, status);
        QVERIFY2(run.err.contains("Stopping: nothing more will be written"), run.printed().constData());
        QVERIFY2(run.out.contains(result.toUtf8()), run.out.constData());
        const QByteArray mount = mac.tool("mount").out;
        QVERIFY2(!mount.contains("TAVIK_Imager_") && !mount.contains("mode_root_"), mount.constData());
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ/Field Notes"));
    }

    void questionOnTheTerminal_data()
    {
        QTest::addColumn<bool>("terminal");     // the run has a terminal
        QTest::addColumn<QByteArray>("typed");  // on it, once asked
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("printed");   // on standard output
        QTest::newRow("confirmed, standard error to /dev/null") << true << QByteArray("disk4\n") << 0
                                                                << "Confirmed: typed on the terminal";
        QTest::newRow("not confirmed, standard error to /dev/null") << true << QByteArray("no\n") << 10
                                                                    << "Refused: not confirmed on the terminal";
        QTest::newRow("no terminal and no --yes: refused at once") << false << QByteArray() << 10
                                                                   << "Result: refused (exit status 10): no terminal";
    }

    // The question and its prompt are written on the terminal itself, so
    // neither 2>/dev/null nor a pipe hides them; with no terminal at all the
    // run is refused instead of waiting.
    void questionOnTheTerminal()
    {
        QFETCH(bool, terminal);
        QFETCH(QByteArray, typed);
        QFETCH(int, status);
        QFETCH(QString, printed);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        Child child;
        QVERIFY(child.start({"--online"}, cliEnvironment(mac, servers.value("good")), terminal, terminal));
        if (terminal) {
            QVERIFY2(child.readUntil("Type disk4 to go on, anything else to stop: "), child.run.tty.constData());
            QVERIFY2(child.run.tty.contains("will be updated with"), child.run.tty.constData());
            QVERIFY2(child.run.tty.contains("Go on?"), child.run.tty.constData());
            // Neither the question nor the prompt is on standard output.
            QVERIFY2(!child.run.out.contains("Go on?") && !child.run.out.contains("Type disk4"), child.run.out.constData());
            child.type(typed);
        }
        const CliRun run = child.finish();
        QCOMPARE(run.status, status);
        QVERIFY2(run.out.contains(printed.toUtf8()), run.printed().constData());
        if (!terminal) {
            QVERIFY2(run.err.contains("There is no terminal to ask on"), run.err.constData());
            // Refused before anything else: nothing was downloaded.
            QVERIFY2(!run.out.contains("Downloading"), run.out.constData());
        }
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["version"].toString(),
                 QString(status == 0 ? "5.0.0" : "4.2.0"));
    }

    void wrongDrive_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("a disk that is not there") << QStringList{"--online", "--yes", "--drive", "disk9"};
        QTest::newRow("the Mac's own disk") << QStringList{"--online", "--yes", "--drive=disk0"};
        QTest::newRow("from a file, another disk")
            << QStringList{"--offline", "IMAGE/beside/TAVIK_Imager_5.0.0.dmg", "--yes", "--drive", "disk9"};
    }

    // A --drive that does not name the field drive is refused before the
    // download and before the image is looked at.
    void wrongDrive()
    {
        QFETCH(QStringList, arguments);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        for (QString &argument : arguments)
            argument.replace("IMAGE/", work.path() + "/");
        const QString accessLog = work.path() + "/server-good/logs/access.log";
        const int downloadsBefore = readAll(accessLog).count("GET /");
        const CliRun run = runCli(mac, servers.value("good"), arguments);
        QCOMPARE(run.status, 10);
        QVERIFY2(run.err.contains("does not name the TAVIK drive. The drive gate found \"TAVIK VOQ\", 64.0 GB, USB, "
                                  "Extreme SSD as disk4. Nothing was downloaded or written."),
                 run.printed().constData());
        QVERIFY2(run.out.contains("does not name the drive found (disk4); nothing was written"), run.out.constData());
        QCOMPARE(readAll(accessLog).count("GET /"), downloadsBefore);
        QVERIFY2(!run.out.contains("Downloading") && !run.out.contains("Mounting"), run.out.constData());
        QCOMPARE(driveSettings(mac.volumes() + "/TAVIK VOQ")["site"].toString(), QString("North field 7"));
    }

    void quietAndVerbose_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("outHas");
        QTest::addColumn<QStringList>("outLacks");
        QTest::addColumn<QStringList>("errHas"); // empty: nothing at all on standard error

        // Diagnostic lines (the log's, Qt's, the tools' raw output) never
        // reach the terminal unless asked for.
        QTest::newRow("default") << ""
                                 << QStringList{"Downloading files...", "download: ", "installer: ", "Go on?",
                                                "Confirmed: --yes --drive disk4", "Result: updated (exit status 0)"}
                                 << QStringList{"[TAVIK Imager Updater]", "out_hdiutil"} << QStringList();
        QTest::newRow("--quiet: the question, errors and the result")
            << "--quiet" << QStringList{"Go on?", "Result: updated (exit status 0)", "Release on the drive: 5.0.0"}
            << QStringList{"Downloading files...", "download: ", "installer: ", "Confirmed:", "information:",
                           "[TAVIK Imager Updater]"}
            << QStringList();
        QTest::newRow("--verbose: the diagnostic lines on standard error")
            << "--verbose" << QStringList{"Downloading files...", "Result: updated (exit status 0)"}
            << QStringList{"[TAVIK Imager Updater]"}
            << QStringList{"[TAVIK Imager Updater]", "Mounting Image Path (mount_dmg_image)", "out_hdiutil Value"};
    }

    void quietAndVerbose()
    {
        QFETCH(QString, option);
        QFETCH(QStringList, outHas);
        QFETCH(QStringList, outLacks);
        QFETCH(QStringList, errHas);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        QStringList arguments{"--online", "--yes", "--drive", "disk4"};
        if (!option.isEmpty())
            arguments << option;
        const CliRun run = runCli(mac, servers.value("good"), arguments);
        QCOMPARE(run.status, 0);
        for (const QString &text : outHas)
            QVERIFY2(run.out.contains(text.toUtf8()), qPrintable(text + " not in:\n" + run.out));
        for (const QString &text : outLacks)
            QVERIFY2(!run.out.contains(text.toUtf8()), qPrintable(text + " in:\n" + run.out));
        if (errHas.isEmpty())
            QVERIFY2(run.err.isEmpty(), run.err.constData());
        for (const QString &text : errHas)
            QVERIFY2(run.err.contains(text.toUtf8()), qPrintable(text + " not in:\n" + run.err.left(3000)));
        // The log has them all, whatever was printed: the log's lines and
        // what Qt and the tools printed.
        const QString log = logPathIn(run.out);
        QVERIFY2(log.startsWith(mac.home() + "/Desktop/TAVIKImagerUpdater_LOGS/"), run.out.constData());
        const QByteArray logged = readAll(log);
        for (const char *text : {"Mounting Image Path (mount_dmg_image)", "out_hdiutil Value", "The operator confirmed"})
            QVERIFY2(logged.contains(text), text);
    }

    // On a terminal a progress line is rewritten in place and cleared to its
    // end first, so a shorter line leaves nothing of a longer one.
    void progressOnATerminal()
    {
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        Child child;
        QVERIFY(child.start({"--online", "--yes", "--drive", "disk4"}, cliEnvironment(mac, servers.value("good")), true,
                            false, true));
        const CliRun run = child.finish();
        QCOMPARE(run.status, 0);
        QVERIFY2(run.tty.contains("Result: updated (exit status 0)"), run.tty.constData());
        static const QRegularExpression rewritten("\r(download|digest|backup|restore): [^\r\n\x1b]*(\x1b\\[K)?");
        QRegularExpressionMatchIterator lines = rewritten.globalMatch(QString::fromUtf8(run.tty));
        QSet<QString> phases;
        while (lines.hasNext()) {
            const QRegularExpressionMatch line = lines.next();
            QVERIFY2(!line.captured(2).isEmpty(), qPrintable(line.captured(0)));
            phases << line.captured(1);
        }
        QCOMPARE(phases, (QSet<QString>{"download", "digest", "backup", "restore"}));
    }

    void version()
    {
        // The name and version, as the bundle's Info.plist gives it.
        const ToolRun run = runTool(updatePath(), {"--version"});
        QCOMPARE(run.exitCode, 0);
        static const QRegularExpression shortVersion("<key>CFBundleShortVersionString</key>\\s*<string>([^<]+)</string>");
        const QString version =
            shortVersion.match(QString::fromUtf8(readAll(TAVIK_BUNDLE_DIR "/Contents/Info.plist"))).captured(1);
        QVERIFY(!version.isEmpty());
        QCOMPARE(QString::fromUtf8(run.out), "tavik-update (TAVIK Imager Updater) " + version + "\n");
        QVERIFY(run.err.isEmpty());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown argument") << QStringList{"--online", "--frobnicate"} << "unknown argument: --frobnicate";
        QTest::newRow("a switch given a value") << QStringList{"--online", "--yes=1", "--drive=disk4"}
                                                << "--yes takes no value";
        QTest::newRow("an option without its value") << QStringList{"--offline"} << "--offline needs a value";
        QTest::newRow("an empty value after =") << QStringList{"--online", "--drive="} << "--drive needs a value";
        QTest::newRow("not a disk name, after =") << QStringList{"--online", "--drive=sda"}
                                                  << "--drive takes a disk name such as disk4, not sda";
        QTest::newRow("--poll-ms=N out of range") << QStringList{"--station", "--yes", "--online", "--poll-ms=5"}
                                                  << "--poll-ms takes 100 to 60000 milliseconds, not 5";
        QTest::newRow("a station without --yes") << QStringList{"--station", "--online"}
                                                 << "a station runs unattended: it needs --yes";
        QTest::newRow("--quiet with --verbose") << QStringList{"--online", "--quiet", "--verbose"}
                                                << "--quiet and --verbose do not go together";
        QTest::newRow("no such image, after =") << QStringList{"--offline=/no/such/image.dmg"}
                                                << "no such image file: /no/such/image.dmg";
    }

    // A command line that cannot be used: status 64, the reason on standard
    // error, and with --json a result event on standard output.
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        for (const bool json : {false, true}) {
            const ToolRun run = runTool(updatePath(), json ? arguments + QStringList{"--json"} : arguments);
            QCOMPARE(run.exitCode, 64);
            QVERIFY2(run.err.startsWith("tavik-update: " + error.toUtf8() + "\n"), run.err.constData());
            if (!json) {
                QVERIFY2(run.out.isEmpty(), run.out.constData());
                continue;
            }
            QString bad;
            const QList<QJsonObject> all = events(run.out, &bad);
            QVERIFY2(bad.isEmpty(), qPrintable(bad));
            QCOMPARE(all.size(), 1);
            const QString violations = schemaViolations(all);
            QVERIFY2(violations.isEmpty(), qPrintable(violations));
            QCOMPARE(all.first()["event"].toString(), QString("result"));
            QCOMPARE(all.first()["kind"].toString(), QString("usage-error"));
            QCOMPARE(all.first()["status"].toInt(), 64);
            QCOMPARE(all.first()["summary"].toString(), error);
        }
    }

    void terminalEscapes_data()
    {
        QTest::addColumn<QString>("where"); // "media": the drive's media name; "file": the image's file name
        QTest::addColumn<bool>("json");
        QTest::newRow("media name, text") << "media" << false;
        QTest::newRow("media name, --json") << "media" << true;
        QTest::newRow("image file name, text") << "file" << false;
    }

    // Control characters in names reach the output escaped, as the log
    // writes them: they cannot clear the screen or rewrite the question.
    void terminalEscapes()
    {
        QFETCH(QString, where);
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        // ESC [2J clears a screen, ESC ] 0 ; sets a window title, BEL ends it;
        // DEL, and CSI (U+009B) as a C1 control.
        const QString hostile = QStringLiteral("Evil\x1b[2J\x1b]0;pwned\x07\x7f") + QChar(0x9b) + QStringLiteral("1mSSD");
        QStringList arguments{"--yes", "--drive", "disk4"};
        if (where == "media") {
            QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
            QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", hostile, "--operator-data",
                                         "Hostile site"}).exitCode,
                     0);
            arguments << "--online";
        } else {
            const QString image = work.path() + "/" + hostile + ".dmg";
            QFile::remove(image);
            QVERIFY(QFile::copy(work.path() + "/good/releases/TAVIK_Imager_5.0.0.dmg", image));
            arguments << "--offline" << image << "--accept-unverified-image";
        }
        if (json)
            arguments << "--json";
        const CliRun run = runCli(mac, servers.value("good"), arguments);
        QCOMPARE(run.status, 0);
        QVERIFY2(!holdsRawControls(run.out) && !holdsRawControls(run.err), run.printed().toPercentEncoding(" /\n").constData());
        // Escaped, not dropped: the name can still be told.
        const QByteArray escaped = "Evil\\u001b[2J\\u001b]0;pwned\\u0007\\u007f\\u009b1mSSD";
        QVERIFY2(run.out.contains(escaped), run.out.constData());
        if (json) {
            QString bad;
            const QList<QJsonObject> all = events(run.out, &bad);
            QVERIFY2(bad.isEmpty(), qPrintable(bad));
            const QJsonObject question = lastOf(all, "question");
            QCOMPARE(question["drive"].toObject()["media"].toString(), hostile);
        }
    }

    void whileTheInstallerRuns_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("printed");
        QTest::addColumn<QString>("dataAfter"); // "on the drive", "in the backup"

        QTest::newRow("Ctrl-C is refused; the update goes on")
            << "SIGINT" << 0
            << QStringList{"Signal 2 refused: the installer has started", "Result: updated (exit status 0)"}
            << "on the drive";
        QTest::newRow("SIGTERM is refused too")
            << "SIGTERM" << 0 << QStringList{"Signal 15 refused", "Result: updated (exit status 0)"} << "on the drive";
        // The drive pulled out half way: the installer fails, and the data
        // stays in the backup until that drive is back.
        QTest::newRow("the drive is pulled out")
            << "unplug" << 30 << QStringList{"Result: failed-data-in-backup (exit status 30)", "TAVIK_IMAGER_BACKUP/VOQ"}
            << "in the backup";
    }

    void whileTheInstallerRuns()
    {
        QFETCH(QString, action);
        QFETCH(int, status);
        QFETCH(QStringList, printed);
        QFETCH(QString, dataAfter);

        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        // The installer waits after its second step until the act has shown its effect.
        InstallerHold hold(mac, 2);
        QVERIFY(hold.held);
        QProcess process;
        QByteArray out =
            startUntil(process, mac, servers.value("slow"), {"--online", "--yes", "--drive", "disk4"}, "step 2 of 6");
        QVERIFY2(out.contains("step 2 of 6"), out.constData());
        // Warnings come on standard error.
        QByteArray err;
        if (action == "unplug") {
            QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
        } else {
            const int signal = action == "SIGINT" ? SIGINT : SIGTERM;
            QVERIFY(::kill(pid_t(process.processId()), signal) == 0);
            QVERIFY2(waitForOutput(process, &err, QByteArray("Signal ") + QByteArray::number(signal) + " refused", 1,
                                   QProcess::StandardError),
                     err.constData());
        }
        hold.release();
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput() + err + process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);
        for (const QString &text : printed)
            QVERIFY2(out.contains(text.toUtf8()), out.constData());
        // The installer ran to its end either way.
        QVERIFY2(out.contains("step 6 of 6"), out.constData());
        const QString kept = mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ";
        if (dataAfter == "on the drive") {
            QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
            QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"),
                     QByteArray("Survey notes of the operator.\n"));
        } else {
            QVERIFY(!QFileInfo::exists(mainVolume));
            QCOMPARE(readAll(kept + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
            QVERIFY(readAll(kept + "/TAVIK_VOQ_Configurations/settings.json").contains("North field 7"));
        }
    }

    void killedRunFinishedAtTheNextStart()
    {
        // A run killed once the installer has ended holds the operator's data
        // in its backup only; the next start puts it back before anything else.
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const QString record = mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ.custody.json";
        QProcess first;
        first.setProcessEnvironment(cliEnvironment(mac, servers.value("good")));
        first.start(updatePath(), {"--online", "--yes", "--drive", "disk4"});
        QVERIFY(first.waitForStarted());
        QString phase;
        QElapsedTimer clock;
        clock.start();
        // The record is looked at every 5 ms: the restore follows the installer at once.
        while (phase != "installer-ended" && clock.elapsed() < 30000 && !first.waitForFinished(5))
            phase = QJsonDocument::fromJson(readAll(record)).object().value("phase").toString();
        QCOMPARE(phase, QString("installer-ended"));
        QVERIFY(::kill(pid_t(first.processId()), SIGKILL) == 0);
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
        QVERIFY(!QFileInfo::exists(mainVolume + "/Field Notes/2026-11-30 survey.txt"));

        const CliRun next = runCli(mac, servers.value("good"), {"--online"}, "no\n");
        QCOMPARE(next.status, 10);
        QVERIFY2(next.out.contains("The data of an interrupted update (run "), next.out.constData());
        QVERIFY2(next.out.contains("was put back onto the drive"), next.out.constData());
        QVERIFY2(next.out.contains("\nrestore: "), next.out.constData());
        QCOMPARE(readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
        QCOMPARE(driveSettings(mainVolume)["version"].toString(), QString("5.0.0"));
    }

    void station_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("--json events") << true;
    }

    // Two drives updated and an internal disk refused: one short line per
    // drive, "unplug" only for the drives updated, a tally at the end, and
    // the image downloaded once.
    void station()
    {
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        // A release and server of its own, so its access log counts this run's downloads.
        const QString name = json ? "station-json" : "station-lines";
        const ToolRun release =
            runTool(macsimPath(), {"release", work.path() + "/" + name, "--version", "5.0.0", "--steps", "2", "--step-ms", "0"});
        QVERIFY2(release.exitCode == 0, release.err.constData());
        const ToolRun server = runTool(releaseServerPath(), {"start", work.path() + "/" + name, work.path() + "/server-" + name});
        QVERIFY2(server.exitCode == 0, server.err.constData());
        servers.insert(name, QString::fromUtf8(server.out).trimmed());
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        // Each updated drive is ejected by the station before it says to unplug it.
        const QByteArray unplug = json ? "\"event\":\"station-unplug\"" : "Ejected: unplug the drive.";
        const QByteArray waiting = json ? "\"for\":\"drive\"" : "Waiting for a drive...";
        const QByteArray change = json ? "\"for\":\"change\"" : "Waiting until the disks change...";

        QProcess process;
        process.setProcessEnvironment(cliEnvironment(mac, servers.value(name)));
        QStringList arguments{"--station", "--yes", "--online", "--poll-ms=200"};
        if (json)
            arguments << "--json";
        process.start(updatePath(), arguments);
        QByteArray out;

        // Drive 1, there from the start.
        QVERIFY2(waitForOutput(process, &out, unplug, 1), out.constData());
        QStringList parked;
        QString ejected = ejectedVolume(mac, &parked);
        QVERIFY2(!ejected.isEmpty() && !QFileInfo::exists(mainVolume), qPrintable(ejected));
        QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(ejected + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));

        // Drive 2: another media, size and site.
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--size",
                                     "32000000000", "--operator-data", "South site 2"}).exitCode,
                 0);
        QVERIFY2(waitForOutput(process, &out, unplug, 2), out.constData());
        ejected = ejectedVolume(mac, &parked);
        QVERIFY2(!ejected.isEmpty() && !QFileInfo::exists(mainVolume), qPrintable(ejected));
        QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
        QCOMPARE(readAll(ejected + "/Field Notes/2026-11-30 survey.txt"), QByteArray("Survey notes of the operator.\n"));
        if (json)
            QVERIFY2(out.count("\"ejected\":true") == 2, out.constData());

        // Drive 3: an internal disk named like the drive, refused and left
        // alone; nobody is told to unplug it.
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--internal", "--operator-data", "Office"}).exitCode,
                 0);
        QVERIFY2(waitForOutput(process, &out, change, 1), out.constData());
        QCOMPARE(driveSettings(mainVolume)["site"].toString(), QString("Office"));
        QCOMPARE(mac.tool("macsim", {"detach-volume", "TAVIK VOQ"}).exitCode, 0);

        // Stopped between drives.
        QVERIFY2(waitForOutput(process, &out, waiting, 4), out.constData());
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 10); // the worst of its drives: one refused
        QCOMPARE(out.count(unplug), 2);
        // No tool's own output on the terminal, and the refusal's reason told once.
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(!err.contains("hdiutil") && !err.contains("[TAVIK Imager Updater]"), err.constData());
        QVERIFY2((out + err).count("is an internal disk") == 1, (out + err).constData());
        // The image was downloaded once for the three drives.
        const QByteArray access = readAll(work.path() + "/server-" + name + "/logs/access.log");
        QCOMPARE(access.count("GET /releases/TAVIK_Imager_5.0.0.dmg"), 1);
        // The station's log says which front end wrote it.
        QCOMPARE(logLines(mac).filter("]:-- Front end: tavik-update --station ").size(), 1);

        if (json) {
            QString bad;
            const QList<QJsonObject> all = events(out, &bad);
            QVERIFY2(bad.isEmpty(), qPrintable(bad));
            const QString violations = schemaViolations(all);
            QVERIFY2(violations.isEmpty(), qPrintable(violations));
            QList<QJsonObject> drives;
            for (const QJsonObject &event : all)
                if (event["event"] == "station-drive")
                    drives << event;
            QCOMPARE(drives.size(), 3);
            // Each drive as an object, the shape of a question's drive.
            QCOMPARE(drives.at(0)["kind"].toString(), QString("updated"));
            QCOMPARE(drives.at(0)["drive"].toObject()["media"].toString(), QString("Extreme SSD"));
            QCOMPARE(drives.at(0)["release"].toString(), QString("5.0.0"));
            // The files the release replaced are kept in the folder the drive's line names.
            QVERIFY(readAll(keptFolderIn(drives.at(0)["summary"].toString()) + "/TAVIK_VOQ_Configurations/settings.json")
                        .contains("North field 7"));
            QCOMPARE(drives.at(0)["backupFolder"].toString(), keptFolderIn(drives.at(0)["summary"].toString()));
            QCOMPARE(drives.at(1)["kind"].toString(), QString("updated"));
            QCOMPARE(drives.at(1)["drive"].toObject()["media"].toString(), QString("Second SSD"));
            QCOMPARE(drives.at(1)["drive"].toObject()["bytes"].toDouble(), 32000000000.0);
            QCOMPARE(drives.at(1)["drive"].toObject().keys(), lastOf(all, "station-unplug")["drive"].toObject().keys());
            QCOMPARE(drives.at(2)["kind"].toString(), QString("refused"));
            QCOMPARE(drives.at(2)["status"].toInt(), 10);
            QVERIFY(drives.at(2)["drive"].isNull());
            const QJsonObject tally = lastOf(all, "station-tally");
            QCOMPARE(tally["updated"].toInt(), 2);
            QCOMPARE(tally["failed"].toInt(), 0);
            QCOMPARE(tally["refused"].toInt(), 1);
            QCOMPARE(all.last()["event"].toString(), QString("result"));
            QVERIFY(all.last()["summary"].toString().endsWith("2 updated, 0 failed, 1 refused"));
        } else {
            QVERIFY2(out.contains("\nStation: 2 updated, 0 failed, 1 refused\n"), out.constData());
            // Each drive's line is short; the refused disk's reason is told once.
            static const QRegularExpression driveLine("^Drive (\\d): ([a-z-]+) \\(status (\\d+)\\) in [0-9.]+ s: (.*)$");
            QStringList kinds;
            const QList<QByteArray> lines = out.split('\n');
            for (int i = 0; i < lines.size(); ++i) {
                const QRegularExpressionMatch match = driveLine.match(QString::fromUtf8(lines.at(i)));
                if (!match.hasMatch())
                    continue;
                kinds << match.captured(2);
                QVERIFY2(lines.at(i).size() <= 120, lines.at(i).constData());
                QVERIFY(i + 1 < lines.size() && lines.at(i + 1).startsWith("  "));
                if (match.captured(2) == "refused") {
                    QCOMPARE(match.captured(4), QString("a disk the drive gate refused"));
                    const QByteArray reason = lines.at(i + 1).trimmed();
                    QVERIFY2(reason.size() > 20, reason.constData());
                    // No sentence of the reason comes twice.
                    const QList<QByteArray> sentences = reason.split('.');
                    for (const QByteArray &sentence : sentences)
                        if (sentence.trimmed().size() > 15)
                            QVERIFY2(reason.count(sentence.trimmed()) == 1, reason.constData());
                } else {
                    QVERIFY2(match.captured(4).contains("(disk4)"), lines.at(i).constData());
                }
            }
            QCOMPARE(kinds, (QStringList{"updated", "updated", "refused"}));
        }
    }

    void stationKeepsEachBackupWhereItsLineSays_data()
    {
        QTest::addColumn<bool>("json");
        QTest::newRow("lines") << false;
        QTest::newRow("--json events") << true;
    }

    // Drive 1 is pulled out while its installer runs: its data stays in a
    // backup. Drive 2 is updated after it. Drive 1's line names the folder
    // its data is in, and that folder still holds drive 1's data at the end.
    void stationKeepsEachBackupWhereItsLineSays()
    {
        QFETCH(bool, json);
        SimulatedMac mac("hfs-drive");
        QVERIFY(mac.ready);
        const QString mainVolume = mac.volumes() + "/TAVIK VOQ";
        const QByteArray survey = readAll(mainVolume + "/Field Notes/2026-11-30 survey.txt");
        QCOMPARE(survey, QByteArray("Survey notes of the operator.\n"));
        QStringList arguments{"--station", "--yes", "--online", "--poll-ms", "200"};
        if (json)
            arguments << "--json";
        const QByteArray step = json ? "\"step\":2" : "step 2 of 6";
        // Drive 1 failed and is only to be unplugged; drive 2 is ejected first.
        const QByteArray unplug = json ? "\"event\":\"station-unplug\"" : "nplug the drive.";

        // Drive 1's installer waits after its second step until the drive is out.
        InstallerHold hold(mac, 2);
        QVERIFY(hold.held);
        QProcess process;
        process.setProcessEnvironment(cliEnvironment(mac, servers.value("slow")));
        process.start(updatePath(), arguments);
        QByteArray out;
        QVERIFY2(waitForOutput(process, &out, step, 1), out.constData());
        QCOMPARE(mac.tool("macsim", {"unplug"}).exitCode, 0);
        hold.release();
        QVERIFY2(waitForOutput(process, &out, unplug, 1), out.constData());
        QVERIFY2(!out.contains(json ? "\"ejected\":true" : "Ejected: "), out.constData());
        QStringList parked;
        ejectedVolume(mac, &parked); // drive 1, unplugged
        QCOMPARE(mac.tool("macsim", {"attach-volume", "TAVIK VOQ", "hfs", "--media", "Second SSD", "--operator-data",
                                     "South site 2"}).exitCode,
                 0);
        QVERIFY2(waitForOutput(process, &out, unplug, 2), out.constData());
        QVERIFY2(out.contains(json ? "\"ejected\":true" : "Ejected: unplug the drive."), out.constData());
        const QString ejected = ejectedVolume(mac, &parked);
        QVERIFY2(!ejected.isEmpty(), qPrintable(parked.join(' ')));
        QCOMPARE(driveSettings(ejected)["version"].toString(), QString("5.0.0"));
        process.terminate();
        QVERIFY(process.waitForFinished(30000));
        out += process.readAllStandardOutput();

        // kind and summary of each drive's line
        QList<QPair<QString, QString>> drives;
        for (const QByteArray &line : out.split('\n')) {
            if (json) {
                const QJsonObject event = QJsonDocument::fromJson(line).object();
                if (event["event"] == "station-drive")
                    drives << qMakePair(event["kind"].toString(), event["summary"].toString());
            } else {
                // "Drive N: KIND (status S) in T s: DRIVE", then the summary indented.
                static const QRegularExpression drive("^Drive \\d+: ([a-z-]+) \\(status \\d+\\) in [0-9.]+ s: .*$");
                const QRegularExpressionMatch match = drive.match(QString::fromUtf8(line));
                if (match.hasMatch())
                    drives << qMakePair(match.captured(1), QString());
                else if (line.startsWith("  ") && !drives.isEmpty() && drives.last().second.isEmpty())
                    drives.last().second = QString::fromUtf8(line.trimmed());
            }
        }
        QCOMPARE(drives.size(), 2);
        QCOMPARE(drives.at(0).first, QString("failed-data-in-backup"));
        QCOMPARE(drives.at(1).first, QString("updated"));
        const QString first = keptFolderIn(drives.at(0).second);
        const QString second = keptFolderIn(drives.at(1).second);
        QVERIFY2(!first.isEmpty(), qPrintable(drives.at(0).second));
        QVERIFY(first.startsWith(mac.home() + "/TAVIK_IMAGER_BACKUP/"));
        // Drive 1's data is where its line says, with its record, and drive 2's where its line says.
        QVERIFY(readAll(first + "/TAVIK_VOQ_Configurations/settings.json").contains("North field 7"));
        QCOMPARE(readAll(first + "/Field Notes/2026-11-30 survey.txt"), survey);
        const QJsonObject record = QJsonDocument::fromJson(readAll(first + ".custody.json")).object();
        QCOMPARE(record["backupFolder"].toString(), first);
        QVERIFY2(!second.isEmpty(), qPrintable(drives.at(1).second));
        QVERIFY(readAll(second + "/TAVIK_VOQ_Configurations/settings.json").contains("South site 2"));
        QVERIFY(first != second);
        // Each is a dated folder of its own: the next drive's backup goes to "VOQ".
        QVERIFY2(QFileInfo(first).fileName().startsWith("VOQ-"), qPrintable(first));
        QVERIFY2(QFileInfo(second).fileName().startsWith("VOQ-"), qPrintable(second));
        // Nothing is left in the folder the next drive's backup would take.
        QVERIFY(!QFileInfo::exists(mac.home() + "/TAVIK_IMAGER_BACKUP/VOQ"));
    }

private:
    QTemporaryDir work;
    QMap<QString, QString> servers;
};

QTEST_GUILESS_MAIN(TestUpdateCli)
#include "tst_update_cli.moc"
