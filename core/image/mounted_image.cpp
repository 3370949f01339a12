#include "core/image/mounted_image.h"

#include "core/image/image_source.h"

MountedImage::MountedImage(ImageSource &source, const QString &mountPath, std::function<void()> afterEject)
    : source(source)
    , afterEject(std::move(afterEject))
    , mountPath(mountPath)
{
}

MountedImage::~MountedImage()
{
    eject();
}

void MountedImage::eject()
{
    if (settled)
        return;
    settled = true;
    if (mountPath.isEmpty())
        return;
    source.ejectMountedImage(mountPath);
    // The image's mount folder goes with it.
    if (afterEject)
        afterEject();
}

QString MountedImage::release()
{
    if (settled)
        return QString();
    settled = true;
    return mountPath;
}
