#pragma once

// The release's download without a window: the signed release list, then the
// image of the channel into the download cache, then its digest. What it does
// is told through callbacks; the caller waits on run(), which does not spin.

#include <QObject>
#include <QString>

#include <functional>

class download_class;

class release_download : public QObject
{
    Q_OBJECT
public:
    explicit release_download(bool testingBuild, QObject *parent = nullptr);

    struct Outcome
    {
        bool done = false;
        bool cancelled = false;
        QString path;    // the verified image
        QString failure; // why not: the operator's sentence, as the window shows it
    };
    // (received, total) while downloading; (done, size) while hashing.
    std::function<void(qint64, qint64)> downloaded;
    std::function<void(qint64, qint64)> hashed;
    std::function<void(const QString &)> step;

    Outcome run();
    // Ends the transfer under way; run() returns cancelled.
    void cancel();

private:
    // Starts a transfer and waits for its end; false with the failure set
    // when it failed or was cancelled.
    bool transfer(download_class *downloader, const std::function<void()> &start);

    bool testingBuild;
    bool cancelled = false;
    download_class *manifest;
    download_class *image;
    QString failure;
    QString manifestPath;
};
