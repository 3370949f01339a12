#pragma once

#include <QString>
#include <QStringList>

namespace macsim {

QStringList scenarioNames();
// Lays out a ready machine at root; macsimPath is the program the tool links
// point at; macos picks the output forms its tools print (12 or 15).
int buildScenario(const QString &name, const QString &root, const QString &macsimPath, int macos);

// macsim release OUTDIR [options]: a sample release and its manifest.
int buildRelease(const QStringList &args);
// macsim manifest OUTDIR --base-url URL: points the manifest's channels at a server.
int setManifestBase(const QStringList &args);

} // namespace macsim
