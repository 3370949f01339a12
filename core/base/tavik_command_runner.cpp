#include "core/base/tavik_command_runner.h"
#include "core/base/tavik_log.h"

#include <QDebug>
#include <QEventLoop>
#include <QProcess>
#include <QTextCodec>
#include <QTimer>

#include <memory>
#include <mutex>
#include <set>

QString tavik_command_runner::decode_tool_output(const QByteArray &raw)
{
    QByteArray bytes = raw.trimmed();
    if (bytes.isEmpty())
        return QString();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLocal8Bit(bytes);
}

namespace {

// The looks running now, by process id, in every thread; the lock also keeps
// a look from starting while end_looks runs.
struct Looks
{
    std::mutex lock;
    std::set<QProcess *> running;
    bool refused = false;
};

Looks &looks()
{
    static Looks all;
    return all;
}

// A tool's place among the looks: taken as it starts (unless looks are
// refused: then it does not start), given up however its run ends.
class LookEntry
{
public:
    LookEntry(QProcess *process, bool look)
        : process(process)
        , look(look)
    {
    }
    ~LookEntry()
    {
        if (!entered)
            return;
        const std::lock_guard<std::mutex> hold(looks().lock);
        looks().running.erase(process);
    }
    LookEntry(const LookEntry &) = delete;
    LookEntry &operator=(const LookEntry &) = delete;

    // Starts the tool; false when looks are refused and it was not started.
    bool start(const QString &program, const QStringList &arguments)
    {
        std::unique_lock<std::mutex> hold(looks().lock, std::defer_lock);
        if (look) {
            hold.lock();
            if (looks().refused)
                return false;
        }
        process->start(program, arguments, QIODevice::ReadWrite);
        if (look) {
            looks().running.insert(process);
            entered = true;
        }
        return true;
    }

private:
    QProcess *process;
    bool look;
    bool entered = false;
};

// With stream set, standard output goes to it as it arrives (decoded across
// the pieces, so a character split between two reads comes out whole) and is
// not kept in the result.
CommandResult runTool(const QString &program, const QStringList &arguments, int timeLimitMs, bool keepErrors,
                      const std::function<void(const QString &)> &stream = nullptr)
{
    CommandResult result;
    QEventLoop loop;
    bool done = false;
    QProcess process;
    std::unique_ptr<QTextDecoder> decoder;
    const auto handOn = [&] {
        const QByteArray piece = process.readAllStandardOutput();
        if (!piece.isEmpty())
            stream(decoder->toUnicode(piece));
    };
    if (stream) {
        decoder.reset(QTextCodec::codecForLocale()->makeDecoder());
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, handOn, Qt::DirectConnection);
    }
    // Unless asked for, what a tool says on standard error is dropped rather
    // than piled up in memory.
    if (!keepErrors)
        process.setStandardErrorFile(QProcess::nullDevice());

    // The wait blocks in a local event loop: events keep being delivered (the
    // window stays live, queued signals and timers run), but nothing spins while
    // the tool works.
    QObject::connect(&process, &QProcess::errorOccurred, &process,
                     [&](QProcess::ProcessError error) {
                         qWarning() << "Process error occurred:" << error;
                         result.error = error;
                         result.errorReported = true;
                         done = true;
                         loop.quit();
                     },
                     Qt::DirectConnection);
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &process,
                     [&](int exitCode, QProcess::ExitStatus exitStatus) {
                         if (exitStatus == QProcess::CrashExit)
                             qWarning() << "Process crashed with exit code:" << exitCode;
                         result.finished = true;
                         result.exitCode = exitCode;
                         result.exitStatus = exitStatus;
                         done = true;
                         loop.quit();
                     },
                     Qt::DirectConnection);

    // A look is one of the running looks from its start to its end.
    LookEntry entry(&process, timeLimitMs >= 0);
    if (!entry.start(program, arguments)) {
        qWarning() << "Not started, the updater is ending its looks:" << program << arguments;
        result.error = QProcess::FailedToStart;
        result.errorReported = true;
        return result;
    }
    // Nothing is ever written to a tool; closing its input keeps one that
    // reads it from waiting forever.
    process.closeWriteChannel();
    QTimer limit;
    if (timeLimitMs >= 0) {
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
            result.timedOut = true;
            loop.quit();
        });
        limit.start(timeLimitMs);
    }
    if (!done)
        loop.exec();
    limit.stop();
    if (result.timedOut) {
        result.started = true;
        qWarning() << "Process timed out after" << timeLimitMs << "ms:" << program << arguments;
        QObject::disconnect(&process, nullptr, nullptr, nullptr);
        process.kill();
        process.waitForFinished(-1);
        result.output = tavik_command_runner::decode_tool_output(process.readAllStandardOutput());
        return result;
    }

    result.started = !(result.errorReported && result.error == QProcess::FailedToStart);
    if (stream)
        handOn();
    else
        result.output = tavik_command_runner::decode_tool_output(process.readAllStandardOutput());
    if (keepErrors)
        result.errorOutput = tavik_command_runner::decode_tool_output(process.readAllStandardError());
    // A tool still running here (after a read or write error) is killed by the
    // process object's destructor; its signals must not reach this frame then.
    QObject::disconnect(&process, nullptr, nullptr, nullptr);
    return result;
}

} // namespace

CommandResult tavik_command_runner::run_command(const QString &program, const QStringList &arguments,
                                                  int timeLimitMs)
{
    return runTool(program, arguments, timeLimitMs, false);
}

CommandResult tavik_command_runner::run_command_keeping_errors(const QString &program,
                                                                 const QStringList &arguments)
{
    return runTool(program, arguments, -1, true);
}

CommandResult tavik_command_runner::run_command_streaming(const QString &program, const QStringList &arguments,
                                                            const std::function<void(const QString &)> &output)
{
    return runTool(program, arguments, -1, true, output);
}

QString tavik_command_runner::run_command_with_arguments(QString program, QStringList arguments)
{
    return run_command(program, arguments).output;
}

QString tavik_command_runner::run_command_without_arguments(QString program)
{
    return run_command_with_arguments(program, QStringList());
}

void tavik_command_runner::end_looks(bool refuseNew)
{
    const std::lock_guard<std::mutex> hold(looks().lock);
    if (refuseNew)
        looks().refused = true;
    // Killed by its own thread, whose wait runs an event loop: the process
    // object knows whether its program still runs, so nothing else of the
    // same id is ever hit. A process object gone before the call arrives
    // takes the call with it.
    for (QProcess *process : looks().running)
        QMetaObject::invokeMethod(process, [process] { process->kill(); }, Qt::QueuedConnection);
}
