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

// Static helpers shared by every part of the updater: the diagnostic log, the
// guarded clean-up of the backup folder and the command runner. The window's
// helpers are in gui/window_helpers.h. The only state is the log file path.
class tavik_static_functions
{
public:
    tavik_static_functions() = delete;

    // --- Diagnostic log -------------------------------------------------
    static void prepare_log_file_path();
    static QString log_file_path();
    static void debug_normal(QString message, QString signature);
    // The line debug_normal would emit for this message, signature and stamp.
    static QString format_log_line(const QString &message, const QString &signature, const QString &stamp);
    // "void A::b(int)" -> "A::b".
    static QString operation_name(const QString &signature);
    static QString time_stamp();
    static QString log_folder_path();
    // The log's path for the operator, with why it is not in the usual
    // folder when it is not.
    static QString log_file_description();
    // A line as the log file holds it: line breaks, other control characters
    // and backslashes escaped, so one event is one line.
    static QString escape_for_log_file(const QString &text);

    // --- Backup-folder clean-up -----------------------------------------
    static QString backup_folder_path();
    static bool is_removal_path_safe(QString path);
    static void do_directory_blank_completely(QString path, QString caller);
    static bool remove_safely_blank_dir_OR_file(QString path, QString caller);
    // True when the folder tree holds anything but folders (links count as files).
    static bool folder_holds_files(const QString &path);

    // --- Command runner -------------------------------------------------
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
};
