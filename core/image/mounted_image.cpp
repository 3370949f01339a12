#include "core/image/mounted_image.h"

#include "core/update/update_session.h"

MountedImage::MountedImage(UpdateSession &session, const QString &mountPath)
    : session(session)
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
    session.ejectMountedImage(mountPath);
    // The image's mount folder goes with it.
    session.deleteTempDirectory();
}

QString MountedImage::release()
{
    if (settled)
        return QString();
    settled = true;
    return mountPath;
}
