#pragma once

#include <QLatin1String>
#include <QStringList>

// What a release image holds and where the updater mounts it.
namespace source_image {

// Image mount folders are made in the shared temporary folder under this
// prefix, and removed by it.
inline QLatin1String mountFolderPrefix() { return QLatin1String("mode_root_"); }

// The five mode images at the root of a release image, in the order checked.
inline QStringList modeImageNames()
{
    return {QStringLiteral("mode-a.dmg"), QStringLiteral("mode-b.dmg"), QStringLiteral("mode-c.dmg"),
            QStringLiteral("mode-d.dmg"), QStringLiteral("mode-m.dmg")};
}

// The installer script at the root of a release image.
inline QLatin1String installerScriptName() { return QLatin1String("launcher100.sh"); }

// SHA-256 of the one installer script this updater accepts on its own.
inline QLatin1String installerReferenceDigest()
{
    return QLatin1String("50bec3d792c90e940ef97e05f7c998aa505500c177754e9992b7105160e63657");
}

} // namespace source_image
