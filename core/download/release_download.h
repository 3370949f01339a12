#pragma once

// The release's download, the one the update runs whatever shows it: the
// signed release list, then the image of the channel into the download cache
// (or the copy already there), then its digest. Who shows it watches through
// an Observer; the caller waits on run(), which does not spin.

#include "core/download/download_observer.h"

#include <QObject>
#include <QString>

#include <functional>

class download_class;

class release_download : public QObject
{
    Q_OBJECT
public:
    explicit release_download(bool testingBuild, QObject *parent = nullptr);

    using Outcome = DownloadOutcome;
    using Observer = DownloadObserver;

    // Who is told (not owned; none: nobody).
    void setObserver(Observer *observer) { watcher = observer; }
    // How long a transfer may receive nothing before it fails.
    void setStallLimitMs(int milliseconds);

    Outcome run();
    // Ends the transfer under way; run() returns cancelled.
    void cancel();

private:
    // Starts a transfer and waits for its end; false with the failure set
    // when it failed or was cancelled.
    bool transfer(download_class *downloader, const std::function<void()> &start);
    Outcome fetch();
    void step(const QString &text);

    bool testingBuild;
    bool cancelled = false;
    Observer *watcher = nullptr;
    download_class *manifest;
    download_class *image;
    QString failure;
    QString manifestPath;
};
