#pragma once

// The release image of a run: attached and mounted read-only at a private
// mount folder (a MountedImage that ejects unless handed on), read once into
// a private copy while its digest is taken, its origin checked against the
// signed release lists at hand, and its content accepted or refused. Nothing
// here asks or tells the operator: each step returns what it found.

#include "core/download/release_origin.h"
#include "core/image/private_image.h"
#include "core/image/source_image.h"

#include <QString>
#include <QStringList>

#include <functional>

class ImageSource
{
public:
    // --- Attaching ------------------------------------------------------
    // Attaches the image without mounting it and mounts its volume read-only
    // at a new private mount folder; the folder (empty of any image when the
    // mount failed).
    QString mountDmgImage(QString dmgPath);
    void ejectMountedImage(QString mountPath);
    struct MountFolder
    {
        QString path;
        bool created = false; // false: the path exists nowhere
    };
    // A new folder "mode_root_<seconds>_<random>" in tmpFolder (which ends in
    // "/"), made by this call and open to its owner only.
    static MountFolder makePrivateMountFolder(const QString &tmpFolder);
    // Ejects every attachment of this image file (by its path, as hdiutil
    // info lists it), as an interrupted earlier run may have left it.
    void ejectAttachedCopiesOfImage(const QString &imagePath);

    // --- The content ----------------------------------------------------
    static bool containsModeImages(QString mountPath);
    // Whether the installer script has the reference digest; *refusal says
    // what the image should hold when it does not.
    static bool isValidNewSourceDmg(const QString &mountPath, const QString &referenceDigest, QString *refusal);
    // The whole verdict on a mounted image: the mode images, or else the
    // installer script. A refused image comes with what the operator is told,
    // in order.
    struct Verdict
    {
        bool accepted = false;
        QStringList told;
    };
    static Verdict checkSourceImage(const QString &mountPath,
                                    const QString &referenceDigest = source_image::installerReferenceDigest());

    // --- Where it comes from --------------------------------------------
    // Reads the image once into a private copy in the download cache, hashing
    // what it reads (private_image::take), on a worker while this thread's
    // events go on. progress gets (done, total) on this thread; stop, asked
    // there too, ends the copy when it says so.
    private_image::Copy copyImage(const QString &imagePath, const std::function<void(qint64, qint64)> &progress,
                                  const std::function<bool()> &stop);
    // Told on the copying thread once the image is open for its copy, before
    // a byte of it is read (a test swaps the file there).
    void setCopyOpened(const std::function<void()> &opened) { copyOpened = opened; }
    // Whether a signed release list at hand (beside the image, or the one of
    // the last online update), fresh for the channel asked, names the digest;
    // a list that verifies it is recorded as the newest used.
    static release_origin::Verdict checkImageOrigin(const QString &imagePath, const QString &digest, bool testingChannel);
    // The downloaded image as it is about to be attached (see
    // private_image::sealDownloaded): empty when it may be, else why not.
    static QString sealDownloadedImage(const QString &imagePath);
    // The question asked when an image's origin cannot be checked: what the
    // image could do, how to make it checkable, and why it cannot be checked.
    static QString unverifiedImageText(const QString &imagePath, const QString &reason);

private:
    std::function<void()> copyOpened;
};
