// tavik-probe: shows what the updater sees of this machine's volumes and of the
// field drive, without changing anything.
//   volume: <path>       one line per mounted volume, in list order
//   main-volume: <path>  the drive's main volume, empty when not found
//   drive-node: <node>   the drive's whole-disk node, empty when not found
// Exit status 0 when a usable drive node was found, 1 otherwise.

#include "TavikImagerUpdater/disk_queries.h"
#include "platform/hostpaths.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    host_paths::prepareToolSearchPath();
    QCoreApplication application(argc, argv);
    // The log lines of the lookups go to standard error; standard output
    // carries only the report.
    QTextStream out(stdout);

    DiskQueries queries;
    const QStringList volumes = queries.getMountedVolumePaths();
    for (const QString &volume : volumes)
        out << "volume: " << volume << '\n';

    QString node = queries.getWholeDiskNodeOfFieldDrive();
    const bool usable = DiskQueries::isUsableDriveNode(node);
    if (!usable)
        node.clear();
    out << "main-volume: " << queries.getVoqDriveMountPath(volumes) << '\n';
    out << "drive-node: " << node << '\n';
    out.flush();
    return usable ? 0 : 1;
}
