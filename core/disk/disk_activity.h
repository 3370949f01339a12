#pragma once

// Whether a drive stayed connected: the Mac's disk arbitration reports every
// disk that appears or disappears, and `diskutil activity` prints those
// reports as they happen. A drive whose serial number cannot be read is told
// from a twin only this way: as long as its whole disk never left, the drive
// connected now is the one confirmed.

#include <QProcess>
#include <QString>

namespace disk_activity {

// The whole disk a line of `diskutil activity` reports gone:
// "***DiskDisappeared ('disk4', DAVolumePath = ...) Time=..." -> "disk4";
// empty for any other line, and for a slice ("disk4s2") leaving: the
// installer takes the drive's volumes away and makes new ones.
QString disappearedWholeDisk(const QString &line);

// True for the line the tool prints once it watches.
bool isMonitoringLine(const QString &line);
// The whole disk a line reports present ("***DiskAppeared ('disk4', ...")
// or empty; the disks there when the watch begins are reported so, then idle.
QString appearedWholeDisk(const QString &line);
// True for the line that ends a batch of reports.
bool isIdleLine(const QString &line);

} // namespace disk_activity

// Watches one whole disk from start() on. Fails closed: a watch that could
// not start, or whose tool ended, no longer vouches for the drive.
class DiskContinuity
{
public:
    DiskContinuity();
    ~DiskContinuity();
    DiskContinuity(const DiskContinuity &) = delete;
    DiskContinuity &operator=(const DiskContinuity &) = delete;

    // Starts watching diskName ("disk4"); false (with why()) when the tool
    // could not be started, did not begin to watch, or did not report the
    // disk connected as it began.
    bool start(const QString &diskName);
    const QString &diskName() const { return disk; }
    // True when the disk has not left since start(). Reads the reports that
    // arrived so far, after giving those under way a moment to arrive.
    bool held();
    // Why the disk no longer counts as watched.
    const QString &why() const { return reason; }

private:
    void take(const QByteArray &output);
    void breakOff(const QString &why);

    QProcess tool;
    QString disk;
    QByteArray pending;
    bool watching = false;
    QString reason;
};
