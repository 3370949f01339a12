#pragma once

#include <QString>
#include <QStringList>

// Reading "hdiutil info": one section per attached image, each naming the
// image file ("image-path : ...") and then the image's devices, the whole
// disk first. Pure: text in, value out.
namespace image_attachments {

// The whole-disk nodes (such as /dev/disk5) of every attachment of the image
// file at imagePath. Paths are compared as files: the same file reached by
// another spelling (a link, "..") matches; a file of the same name elsewhere,
// or an image whose volume only carries the same name, does not.
QStringList wholeDisksOfImage(const QString &hdiutilInfo, const QString &imagePath);

} // namespace image_attachments
