#pragma once

// What whoever shows the release's download is told: the download itself is
// release_download's, run by the update's engine.

#include <QString>
#include <QtGlobal>

#include <functional>

// How a download ended.
struct DownloadOutcome
{
    bool done = false;
    bool cancelled = false;
    QString path;    // the verified image
    QString failure; // why not: the operator's sentence, the same wherever it is shown
};

// Who shows the download: a window, the command line's progress lines.
class DownloadObserver
{
public:
    virtual ~DownloadObserver() = default;
    // The download begins; cancel ends it, and the download then ends cancelled.
    virtual void downloadStarted(bool testingBuild, const std::function<void()> &cancel) = 0;
    // The step under way, in a few words.
    virtual void downloadStep(const QString &text) = 0;
    // Bytes received of the image (total -1 when not known).
    virtual void downloadReceived(qint64 received, qint64 total) = 0;
    // Bytes of the image read for its digest.
    virtual void downloadHashed(qint64 done, qint64 total) = 0;
    // How it ended; a failure's sentence is the observer's to show.
    virtual void downloadEnded(const DownloadOutcome &outcome) = 0;
};
