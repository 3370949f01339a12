#pragma once

#include <QString>
#include <QtGlobal>

// How progress windows write amounts and durations for the operator.
namespace progress_text {

// Seconds as "0:07", "12:34" or "1:02:03"; a negative duration as "0:00".
QString duration(qint64 seconds);
// Bytes in the Mac's decimal units: "0 bytes", "999 bytes", "1.5 KB",
// "64.0 MB", "1.2 GB", "2.0 TB".
QString bytes(qint64 bytes);

} // namespace progress_text
