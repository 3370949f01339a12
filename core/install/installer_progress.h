#pragma once

#include <QString>

#include <optional>

// The installer reports how far it is with lines such as
// "Restoring images to /dev/disk4: step 6 of 20".
struct InstallerStep
{
    int step = 0;
    int total = 0;
    bool operator==(const InstallerStep &other) const { return step == other.step && total == other.total; }
};

// The step a line of installer output reports, if it reports one: "step N of
// M" anywhere in the line, any case, with 1 <= N <= M; the last one when a
// line holds several.
std::optional<InstallerStep> parseInstallerStep(const QString &line);
