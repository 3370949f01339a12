#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// Outcome of one tool run, for callers that must know whether it worked.
struct CommandResult
{
    QString output;                 // standard output, trimmed, cut at the first NUL
    int exitCode = -1;              // meaningful only when finished is true
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    bool started = false;           // false when the program could not be started
    bool finished = false;          // true when the tool ran to an exit of its own
    QProcess::ProcessError error = QProcess::UnknownError; // last error reported, if any
    bool errorReported = false;
    bool timedOut = false;          // ended by the runner when its time limit passed
    QString errorOutput;            // standard error, trimmed; kept only by run_command_keeping_errors

    // A normal exit with code 0.
    bool succeeded() const { return finished && exitStatus == QProcess::NormalExit && exitCode == 0; }
};

// Runs the Mac's tools and collects what they print.
class tavik_command_runner
{
public:
    tavik_command_runner() = delete;

    static QString run_command_with_arguments(QString program, QStringList arguments);
    static QString run_command_without_arguments(QString program);
    // Same run, with the exit code, exit status and start failure kept. With a
    // time limit (milliseconds), a tool still running when it passes is killed
    // and reaped, and the result says so; without one the wait has no end.
    [[nodiscard]] static CommandResult run_command(const QString &program, const QStringList &arguments,
                                                   int timeLimitMs = -1);
    // Same run without a time limit, with what the tool wrote on standard error
    // kept in errorOutput (for tools whose complaints belong in the log).
    [[nodiscard]] static CommandResult run_command_keeping_errors(const QString &program,
                                                                  const QStringList &arguments);
    // Same run as run_command_keeping_errors, with standard output handed to
    // output as it arrives, decoded, in pieces of any size (a line may come
    // in several); it is not kept in the result's output.
    [[nodiscard]] static CommandResult run_command_streaming(const QString &program, const QStringList &arguments,
                                                             const std::function<void(const QString &)> &output);
    // Trimmed and cut at the first NUL, decoded with the local 8-bit codec.
    static QString decode_tool_output(const QByteArray &raw);

    // A look is a tool run with a time limit (the disk tools the drive gate
    // and the drive watcher ask). Ends every look running now, in any thread:
    // each returns at once as a tool that crashed. With refuseNew, every look
    // asked for from now on fails at once without starting (the process is
    // ending, or a run is stopping before it holds any data).
    static void end_looks(bool refuseNew);
};
