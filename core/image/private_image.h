#pragma once

// A release image is checked by its digest and then attached, and its
// installer erases the drive: the file attached must be the file checked. An
// image the operator picks may lie in a folder others can write to (a shared
// folder, a stick, a file server), where it can be renamed over while it is
// read. So it is read once, through one open file, into a private copy in the
// download cache while it is hashed; only that copy is attached, and it goes
// when the run ends. The downloaded image is hashed while it is written in
// the cache; it is attached only while the cache is private and the file is
// ours and writable by nobody else.

#include <QLatin1String>
#include <QString>

#include <functional>
#include <sys/types.h>

namespace private_image {

// Each copy lives in a folder of its own in the download cache, made with
// this name prefix and a random rest, open to its owner only.
inline QLatin1String folderPrefix() { return QLatin1String("image-"); }

struct Hooks
{
    // (bytes read and copied, image size) after every chunk; on the reading thread.
    std::function<void(qint64, qint64)> progress;
    // Once the image is open, before its first byte is read.
    std::function<void()> opened;
    // Asked before every chunk; true ends the copy.
    std::function<bool()> stop;
};

// A private copy of an image; removed when this goes unless it was never made.
class Copy
{
public:
    Copy() = default;
    ~Copy();
    Copy(Copy &&other) noexcept;
    Copy &operator=(Copy &&other) noexcept;
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    bool made() const { return !copyPath.isEmpty(); }
    // The copy to attach; empty when none was made.
    const QString &path() const { return copyPath; }
    // SHA-256 of the bytes read from the image, which are the bytes of the copy.
    const QString &digest() const { return sha256; }
    // Why no copy was made, for the operator; empty when made.
    const QString &error() const { return why; }
    // Removes the copy and its folder now: only the very file this copy made
    // and its own folder, never anything put in their place. True when they
    // are gone (or none was made).
    bool remove(QString *problem = nullptr);

    friend Copy take(const QString &source, const QString &cacheFolder, const Hooks &hooks);

private:
    QString copyPath;
    QString folder;
    QString sha256;
    QString why;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads the image at source once, without following a link or waiting on a
// pipe, into a new private folder in cacheFolder (made private when missing),
// hashing what it reads. The copy is the operator's alone and read-only.
// Folders of earlier runs that were killed are removed first.
Copy take(const QString &source, const QString &cacheFolder, const Hooks &hooks = Hooks());

// Removes the private folders of earlier runs from cacheFolder: only folders
// named with folderPrefix, of this user, no links, and only the files in them.
void removeLeftovers(const QString &cacheFolder);

// The downloaded image at path, as it is about to be attached: a regular
// file of this user, not a link, in cacheFolder, which must be private. It is
// made read-only. Empty when so; otherwise why it is not attached.
QString sealDownloaded(const QString &path, const QString &cacheFolder);

} // namespace private_image
