#pragma once

#include <QString>
#include <QtGlobal>

// How every front end (the windows and the command line) writes amounts,
// rates and durations for the operator: decimal units as the Mac's Finder
// shows them, and durations in words.
namespace progress_text {

// The window's and the command line's word while something runs without a
// figure to show.
inline constexpr char kPleaseWait[] = "Please wait...";
// Shown instead of a time left once everything has arrived.
inline constexpr char kFinishing[] = "Finishing...";
// Shown by a copy window until its time left has settled.
inline constexpr char kEstimating[] = "Estimating time left...";

// Seconds as "45 s", "2 min 5 s", "2 min", "1 h 20 min" or "3 h"; a
// negative duration as "0 s".
QString duration(qint64 seconds);
// Bytes in the Mac's decimal units: "0 bytes", "999 bytes", "1.5 KB",
// "64.0 MB", "1.2 GB", "2.0 TB".
QString bytes(qint64 bytes);
// "1.2 GB of 3.4 GB", or the amount alone when the total is not known.
QString amount(qint64 done, qint64 total);
// "3.4 MB/s", "512.0 KB/s", "20 bytes/s".
QString rate(double bytesPerSecond);
// "About 2 min 5 s left".
QString time_left(qint64 seconds);

} // namespace progress_text
