#include "platform/mountpoints.h"

#include <QDir>

namespace host_mounts {

namespace {

// Undoes the kernel's escaping of blanks, tabs, line breaks and backslashes.
QString decodeMountInfoField(const QString &field)
{
    QByteArray out;
    const QByteArray in = field.toUtf8();
    for (int i = 0; i < in.size(); ++i) {
        if (in.at(i) == '\\' && i + 3 < in.size()) {
            const QByteArray digits = in.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(in.at(i));
    }
    return QString::fromUtf8(out);
}

} // namespace

QStringList mountPointsFromMountInfo(const QString &text)
{
    QStringList mounts;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // ID, parent ID, major:minor, root, mount point, ...
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() < 5 || !fields.at(4).startsWith(QLatin1Char('/')))
            continue;
        mounts.append(decodeMountInfoField(fields.at(4)));
    }
    return mounts;
}

QStringList mountPointsAtOrBelow(const QStringList &mounts, const QString &path)
{
    QStringList found;
    const QString top = QDir::cleanPath(path);
    for (const QString &mount : mounts) {
        const QString cleaned = QDir::cleanPath(mount);
        if (cleaned == top || cleaned.startsWith(top + QLatin1Char('/')))
            found.append(mount);
    }
    return found;
}

} // namespace host_mounts
