#pragma once

#include <QRegularExpression>
#include <QString>

// What reads as a release name, wherever one comes from (the drive, an image,
// a signed release list): digits and letters with dots, dashes, pluses or
// underscores between them ("5.0.0", "5.1.0-testing"); anything else on the
// screen would be a stranger's text.
namespace release_name {

inline bool readsAsRelease(const QString &text)
{
    static const QRegularExpression release(QStringLiteral("\\A[0-9A-Za-z](?:[0-9A-Za-z._+-]{0,62}[0-9A-Za-z])?\\z"));
    return release.match(text).hasMatch();
}

} // namespace release_name
