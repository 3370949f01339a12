// tavik-probe: shows what the updater sees of this machine's volumes and of the
// field drive, without changing anything.
//   volume: <path>       one line per mounted volume, in list order
//   main-volume: <path>  the drive's main volume, empty when not found
//   drive-node: <node>   the drive's whole-disk node, empty when not found
//   drive: <description> the drive as a person knows it (name, size, connection, media)
//   identity: <field>=<value> ... what tells this drive from another one
//   refused: <reason>    only when the drive gate refused the drive
// Exit status 0 when the gate found the drive, 1 otherwise.

#include "core/disk/disk_queries.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // The log lines of the lookups go to standard error; standard output
    // carries only the report.
    QTextStream out(stdout);

    DiskQueries queries;
    const QStringList volumes = queries.getMountedVolumePaths();
    for (const QString &volume : volumes)
        out << "volume: " << volume << '\n';

    const drive_gate::Verdict verdict = queries.checkFieldDrive();
    out << "main-volume: " << queries.getVoqDriveMountPath(volumes) << '\n';
    out << "drive-node: " << verdict.drive.node << '\n';
    if (verdict.isDrive()) {
        const drive_gate::DriveIdentity &id = verdict.drive.identity;
        out << "drive: " << verdict.drive.describe() << '\n';
        out << "identity: media=\"" << id.mediaName << "\" protocol=\"" << id.protocol << "\" bytes="
            << id.diskBytes << " disk-uuid=" << id.diskUuid << " volume-uuid=" << id.volumeUuid
            << " partition-uuid=" << id.partitionUuid << '\n';
    }
    if (verdict.outcome == drive_gate::Verdict::Outcome::Refused)
        out << "refused: " << verdict.reason << '\n';
    out.flush();
    return verdict.isDrive() ? 0 : 1;
}
