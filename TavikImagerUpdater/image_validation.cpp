// Accepting or refusing a mounted release image.

#include "TavikImagerUpdater/tavikimagerupdater.h"

#include "FileHasher/filehasher.h"
#include "TavikImagerUpdater/source_image.h"
#include "TavikStaticFunctions/tavik_static_functions.h"

#include <QDebug>
#include <QFileInfo>

bool TavikImagerUpdater::containsModeImages(QString mountPath)
{
    for (const QString &name : source_image::modeImageNames()) {
        if (!QFileInfo::exists(mountPath + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

bool TavikImagerUpdater::isValidNewSourceDmg(QString mountPath)
{
    return isValidNewSourceDmg(mountPath, source_image::installerReferenceDigest());
}

bool TavikImagerUpdater::isValidNewSourceDmg(const QString &mountPath, const QString &referenceDigest)
{
    const QString scriptPath = mountPath + QLatin1Char('/') + source_image::installerScriptName();
    qDebug() << "looking for: " << scriptPath << " with hash value: " << referenceDigest;
    if (QFileInfo::exists(scriptPath)) {
        const QString digest = FileHasher::computeHash(scriptPath);
        if (!digest.isEmpty() && digest.toLower() == referenceDigest.toLower())
            return true;
    }
    tavik_static_functions::show_warning_message(
        this,
        QStringLiteral("The source dmg does not meet specification.\nIt should contain a file named \"%1\" with a "
                       "sha256 value of \"%2\"")
            .arg(source_image::installerScriptName(), referenceDigest),
        4);
    return false;
}

bool TavikImagerUpdater::checkSourceImage(const QString &mountPath, const QString &referenceDigest)
{
    if (containsModeImages(mountPath) || isValidNewSourceDmg(mountPath, referenceDigest))
        return true;
    tavik_static_functions::show_warning_message(this, QStringLiteral("Please select a valid source dmg. (Code 3)"), 4);
    return false;
}
