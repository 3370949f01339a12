#include "core/install/installer_progress.h"

#include <QRegularExpression>

std::optional<InstallerStep> parseInstallerStep(const QString &line)
{
    // Up to six digits: more is no step count but noise, and would overflow.
    static const QRegularExpression pattern(QStringLiteral("\\bstep\\s+(\\d{1,6})\\s+of\\s+(\\d{1,6})\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatchIterator matches = pattern.globalMatch(line);
    std::optional<InstallerStep> found;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const InstallerStep step{match.captured(1).toInt(), match.captured(2).toInt()};
        if (step.step >= 1 && step.step <= step.total)
            found = step;
    }
    return found;
}
