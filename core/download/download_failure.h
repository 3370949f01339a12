#pragma once

// Why a download ended without the image, and what the operator is told:
// one message that names the cause in plain words and the next step.

#include <QString>

namespace download_failure {

enum class cause {
    none,
    cancelled,       // the operator stopped it: not an error
    unreachable,     // no connection to the release server
    not_found,       // the server has no such file (or names none)
    stalled,         // the server stopped sending, or sent less than announced
    too_slow,        // the server sent, but under the least speed
    disk_full,       // no room on this Mac, or the file could not be written
    digest_mismatch, // the content is not the one the release list names
    cache_folder,    // the download folder cannot be used; the detail says why and what to do
    other,           // anything else; the detail says what
};

// The cause of a transfer that ended with a network error code (a
// QNetworkReply::NetworkError value), an HTTP status (0 when none), and what
// the downloader itself saw.
struct transfer_end
{
    int network_error = 0;
    int http_status = 0;
    bool stalled = false;
    bool too_slow = false;
    bool write_failed = false;
    bool cut_short = false; // ended cleanly but with less than announced
};
cause cause_of_transfer(const transfer_end &end);

// The operator's message, the same in the window and on the command line;
// empty for none and cancelled (nothing to show). detail is the
// downloader's own line, used when the cause is other, and shown as it is
// for cache_folder (it is already written for the operator). keptBytes is
// what the downloader kept of the image for the next try to continue from:
// the message then says so.
QString operator_message(cause c, const QString &detail = QString(), qint64 keptBytes = 0);

// A short name of the cause, for the log.
QString cause_name(cause c);

} // namespace download_failure
