#pragma once

// Shared by the end-to-end tests of tavik-update: the command-line updater
// run as a child process against a simulated Mac and a local release server,
// with a terminal of its own or none, and what it printed read back.

#include "../testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

inline QString updatePath()
{
    return QStringLiteral(TAVIK_BUNDLE_DIR "/Contents/MacOS/tavik-update");
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QJsonObject driveSettings(const QString &mainVolume)
{
    return QJsonDocument::fromJson(readAll(mainVolume + "/TAVIK_VOQ_Configurations/settings.json")).object();
}

inline QProcessEnvironment cliEnvironment(const SimulatedMac &mac, const QString &serverRoot)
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
inline CliRun runCli(const SimulatedMac &mac, const QString &serverRoot, const QStringList &arguments,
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
inline QString ejectedVolume(const SimulatedMac &mac, QStringList *known)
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
inline QList<QJsonObject> events(const QByteArray &out, QString *bad)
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
inline QByteArray startUntil(QProcess &process, const SimulatedMac &mac, const QString &serverRoot,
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
inline QJsonObject lastOf(const QList<QJsonObject> &all, const QString &kind)
{
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if ((*it)["event"] == kind)
            return *it;
    return QJsonObject();
}

// The backup folder a station's summary names, or an empty string.
inline QString keptFolderIn(const QString &summary)
{
    static const QRegularExpression folder("(/\\S+/TAVIK_IMAGER_BACKUP/VOQ(-\\d{8}-\\d{6}(-\\d+)?)?)(?![\\w-])");
    return folder.match(summary).captured(1);
}

// Reads the output (standard output unless told) until needle has come count
// times (or it printed nothing for 30 seconds, or it ended).
inline bool waitForOutput(QProcess &process, QByteArray *out, const QByteArray &needle, int count,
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
inline QStringList logLines(const SimulatedMac &mac)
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
inline QString schemaViolations(const QList<QJsonObject> &all)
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
inline QString logPathIn(const QByteArray &out)
{
    static const QRegularExpression line("^Log: (.+)$", QRegularExpression::MultilineOption);
    return line.match(QString::fromUtf8(out)).captured(1);
}

// Control characters that must never reach a terminal raw: ESC, BEL, DEL and
// C1's CSI in UTF-8.
inline bool holdsRawControls(const QByteArray &text)
{
    return text.contains('\x1b') || text.contains('\x07') || text.contains('\x7f') || text.contains("\xc2\x9b");
}

// Builds a sample release in work/name (5.0.0, its installer's steps taking no
// time, with more options given) and starts a release server for it in
// work/server-name; the server's root address, or an empty string.
inline QString serveRelease(const QString &work, const QString &name, const QStringList &options)
{
    const ToolRun built = runTool(macsimPath(), QStringList{"release", work + "/" + name, "--version", "5.0.0",
                                                            "--step-ms", "0"} + options);
    if (built.exitCode != 0) {
        qWarning("macsim release failed: %s", built.err.constData());
        return QString();
    }
    const ToolRun server = runTool(releaseServerPath(), {"start", work + "/" + name, work + "/server-" + name});
    if (server.exitCode != 0) {
        qWarning("the release server did not start: %s", server.err.constData());
        return QString();
    }
    return QString::fromUtf8(server.out).trimmed();
}

} // namespace testsupport
