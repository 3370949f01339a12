#pragma once

// What tavik-update writes and where: text made safe for a terminal, JSON
// event lines, the terminal the question is asked on, and Qt's diagnostic
// messages routed into the log (and onto standard error only with --verbose).

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace cli_output {

// The version of the --json events' shape, carried by every event as "v".
inline constexpr int kEventVersion = 1;

// The text with every control character (ESC, BEL, CR, other C0 and C1
// controls, DEL) escaped as the log escapes it; line breaks are kept, so a
// message of several lines stays readable. Names from a drive, an image file
// or a tool's output cannot move the cursor or rewrite what is on screen.
QString escaped(const QString &text);

// The event as one line of JSON with "v", "ts" (now) and "event" added, and a
// line break. DEL and C1 controls, which JSON may carry raw, are escaped too.
QByteArray eventLine(const QString &kind, QJsonObject fields);

// Now in ISO 8601 with milliseconds and the offset from UTC
// ("2026-12-13T09:37:11.123+01:00").
QString timestamp();

// The controlling terminal, opened for reading and writing once; -1 when the
// process has none.
int terminal();

// Installs the message handler: every qDebug/qInfo/qWarning line goes to the
// log (the log's own lines are there already), and to standard error only
// when verbose.
void routeDiagnostics(bool verbose);

} // namespace cli_output
