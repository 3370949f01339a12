#pragma once

// A release image attached and mounted for one run. Whoever holds it is
// sure the image goes: unless it is handed on (release), it is ejected and
// its mount folder removed when the holder is done with it, on every path.

#include <QString>

#include <functional>

class ImageSource;

class MountedImage
{
public:
    // mountPath may be empty: nothing is mounted then. afterEject runs once
    // the image went (the image mount folders are removed there).
    MountedImage(ImageSource &source, const QString &mountPath, std::function<void()> afterEject = nullptr);
    ~MountedImage();
    MountedImage(const MountedImage &) = delete;
    MountedImage &operator=(const MountedImage &) = delete;

    const QString &path() const { return mountPath; }
    // Ejects the image now and removes the image mount folders; later calls
    // do nothing.
    void eject();
    // Hands the mount over to whoever ejects it next; the path, or empty
    // when it was already ejected.
    QString release();

private:
    ImageSource &source;
    std::function<void()> afterEject;
    QString mountPath;
    bool settled = false;
};
