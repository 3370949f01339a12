#pragma once

#include <QDateTime>
#include <QString>

// The diagnostic log: every line goes to standard error and, with a line
// break, to the log file whose path start-up computed (the only state).
class tavik_log
{
public:
    tavik_log() = delete;

    static void prepare_log_file_path();
    static QString log_file_path();
    static void debug_normal(QString message, QString signature);
    // The same line written to the log file only, not handed to Qt's
    // message handler (which may be the caller).
    static void log_only(const QString &message, const QString &signature);
    // The line debug_normal would emit for this message, signature and stamp.
    static QString format_log_line(const QString &message, const QString &signature, const QString &stamp);
    // "void A::b(int)" -> "A::b".
    static QString operation_name(const QString &signature);
    // The stamp in the log file's name ("2025-Mar-07T14-05-09").
    static QString time_stamp();
    // The stamp on every line: ISO 8601 local time with milliseconds and the
    // offset from UTC ("2025-03-07T14:05:09.042+01:00").
    static QString line_time_stamp();
    static QString line_time_stamp(const QDateTime &moment);
    static QString log_folder_path();
    // The log's path for the operator, with why it is not in the usual
    // folder when it is not.
    static QString log_file_description();
    // A line as the log file holds it: line breaks, other control characters
    // and backslashes escaped, so one event is one line.
    static QString escape_for_log_file(const QString &text);

    // While one lives, every line this thread logs carries the run's tag
    // after its time stamp ("[run 20261213-050704-1937]"), so that the lines
    // of several runs in one log can be told apart. Runs nest: the inner tag
    // holds until it goes.
    class RunTag
    {
    public:
        explicit RunTag(const QString &tag);
        ~RunTag();
        RunTag(const RunTag &) = delete;
        RunTag &operator=(const RunTag &) = delete;

    private:
        QString before;
    };
};
