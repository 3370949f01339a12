#include "sim/tools.h"

#include "sim/machine.h"
#include "sim/printers.h"
#include "sim/usb_report.h"
#include "sim/volume_content.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <algorithm>

#include <cstdio>
#include <functional>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace macsim {

void printOut(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

void printErr(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

namespace {

// The machine's lock: an flock on .macsim/lock, which the kernel lets go
// the moment its holder ends, however it ends (a tool killed by its time
// limit or a test, a process left a zombie). Nothing is written into the
// file: looking at the machine leaves its files as they were.
class MachineLock
{
public:
    explicit MachineLock(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        , openError(fd < 0 ? errno : 0)
    {
    }
    ~MachineLock()
    {
        if (fd >= 0)
            ::close(fd); // lets the lock go
    }
    MachineLock(const MachineLock &) = delete;
    MachineLock &operator=(const MachineLock &) = delete;

    // Waits until the lock is had; false with why when it cannot be taken.
    // The kernel wakes the waiter as the holder lets go.
    bool acquire(QString *why)
    {
        if (fd < 0) {
            *why = QString::fromLocal8Bit(strerror(openError));
            return false;
        }
        int taken;
        do
            taken = ::flock(fd, LOCK_EX);
        while (taken != 0 && errno == EINTR);
        if (taken != 0)
            *why = QString::fromLocal8Bit(strerror(errno));
        return taken == 0;
    }

private:
    int fd;
    int openError;
};

// Loads the machine under its lock, runs the work and saves what it changed.
int withMachine(const QString &root, bool changes, const std::function<int(Machine &)> &work)
{
    Machine machine;
    machine.root = root;
    QDir().mkpath(root + QStringLiteral("/.macsim"));
    MachineLock lock(machine.lockPath());
    QString why;
    if (!lock.acquire(&why)) {
        printErr(QStringLiteral("macsim: cannot lock the simulated machine at %1: %2\n").arg(root, why));
        return 1;
    }
    QString error;
    if (!machine.load(&error)) {
        printErr(QStringLiteral("macsim: %1\n").arg(error));
        return 1;
    }
    const int status = work(machine);
    if (changes && !machine.save(&error)) {
        printErr(QStringLiteral("macsim: cannot save the simulated machine: %1\n").arg(error));
        return 1;
    }
    return status;
}

QString diskIdOf(const QString &arg)
{
    return arg.startsWith(QLatin1String("/dev/")) ? arg.mid(5) : arg;
}

// Folders the system made under Volumes go with their volume; a mount point
// chosen by the caller stays, empty.
void releaseMountFolder(const Machine &m, const QString &mountPoint)
{
    if (QFileInfo(mountPoint).path() == m.volumesFolder())
        QDir().rmdir(mountPoint);
}

// Takes a volume off line: its content is parked until it is mounted again.
void unmountVolume(Machine &m, Volume &v)
{
    if (v.mountPoint.isEmpty())
        return;
    if (!v.system) {
        const QString parked = m.parkingFolder() + QLatin1Char('/') + v.uuid;
        QDir().mkpath(m.parkingFolder());
        QDir(parked).removeRecursively();
        moveFolderContent(v.mountPoint, parked);
        releaseMountFolder(m, v.mountPoint);
        v.parkedAt = parked;
    }
    v.mountPoint.clear();
}

bool mountVolume(Volume &v, const QString &mountPoint, bool readOnly)
{
    if (!QDir().mkpath(mountPoint))
        return false;
    if (!v.parkedAt.isEmpty()) {
        moveFolderContent(v.parkedAt, mountPoint);
        QDir(v.parkedAt).removeRecursively();
        v.parkedAt.clear();
    }
    v.mountPoint = mountPoint;
    v.readOnly = readOnly;
    if (readOnly)
        setTreeWritable(mountPoint, false);
    return true;
}

// Mounts an image's volume: the image's content, unpacked read-only at target.
bool mountImageVolume(Volume &v, const QString &imagePath, const QString &target, const QString &options,
                      QString *error)
{
    if (!QDir().mkpath(target) || !unpackImage(imagePath, target, error))
        return false;
    v.mountPoint = target;
    v.readOnly = true;
    v.options = options;
    setTreeWritable(target, false);
    return true;
}

// Removes a physical or image disk with everything on it. Volume content is
// parked (physical disks) or dropped (images, whose content is the file).
QStringList removeDiskFamily(Machine &m, const QString &diskId)
{
    const QStringList family = m.familyOf(diskId);
    const Disk *d = m.disk(diskId);
    const bool image = d && d->kind == QLatin1String("image");
    for (int i = m.volumes.size() - 1; i >= 0; --i) {
        Volume &v = m.volumes[i];
        if (!family.contains(wholeDiskOf(v.device)))
            continue;
        if (image) {
            if (!v.mountPoint.isEmpty()) {
                setTreeWritable(v.mountPoint, true);
                emptyFolder(v.mountPoint);
                releaseMountFolder(m, v.mountPoint);
            }
            m.volumes.removeAt(i);
        } else {
            unmountVolume(m, v);
        }
    }
    return family;
}

int diskutilInfo(Machine &m, const QStringList &args)
{
    if (args.size() < 2) {
        printErr(QStringLiteral("Usage:  diskutil info[rmation] [-plist] MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    const QString id = m.resolve(args.at(1));
    const QString text = id.isEmpty() ? QString() : formatDiskutilInfo(m, id);
    if (text.isEmpty()) {
        printErr(QStringLiteral("Could not find disk: %1\n").arg(args.at(1)));
        return 1;
    }
    printOut(text);
    return 0;
}

int diskutilApfsList(Machine &m, const QStringList &args)
{
    QStringList containers;
    if (args.size() < 3) {
        for (const Disk &d : m.disks)
            if (d.kind == QLatin1String("synthesized"))
                containers << d.id;
        QString text = QStringLiteral("APFS Containers (%1 found)\n").arg(containers.size());
        for (int i = 0; i < containers.size(); ++i)
            text += formatApfsContainer(m, containers.at(i), i + 1 < containers.size());
        printOut(text);
        return 0;
    }
    const QString arg = args.at(2);
    const QString id = m.resolve(arg);
    if (id.isEmpty()) {
        printErr(QStringLiteral("Could not find disk: %1\n").arg(arg));
        return 1;
    }
    const Disk *d = m.disk(id);
    QString container;
    if (d && d->kind == QLatin1String("synthesized"))
        container = id;
    for (const Disk &candidate : m.disks)
        if (candidate.kind == QLatin1String("synthesized") && candidate.physicalStore == id)
            container = candidate.id;
    if (container.isEmpty()) {
        // The Mac prints this complaint on standard output.
        printOut(QStringLiteral("%1 is not an APFS Container\n").arg(diskIdOf(arg)));
        return 1;
    }
    printOut(formatApfsContainer(m, container));
    return 0;
}

int diskutilMount(Machine &m, const QStringList &args)
{
    bool readOnly = false;
    QString mountPoint;
    QString device;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("readOnly"))
            readOnly = true;
        else if (a == QLatin1String("-mountPoint") && i + 1 < args.size())
            mountPoint = args.at(++i);
        else
            device = a;
    }
    if (device.isEmpty()) {
        printErr(QStringLiteral("Usage:  diskutil mount [readOnly] [-mountPoint Path] MountPoint|DiskIdentifier|DeviceNode\n"));
        return 1;
    }
    const QString id = m.resolve(device);
    Volume *v = id.isEmpty() ? nullptr : m.volumeByDevice(id);
    if (!v) {
        printErr(QStringLiteral("Unable to find disk for %1\n").arg(device));
        return 1;
    }
    if (!mountPoint.isEmpty() && !QFileInfo(mountPoint).isDir()) {
        printErr(QStringLiteral("Mountpoint %1 does not exist\n").arg(mountPoint));
        return 1;
    }
    if (!v->mountPoint.isEmpty()) {
        printOut(QStringLiteral("Volume %1 on %2 is already mounted\n").arg(v->name, device));
        return 0;
    }
    const Disk *whole = m.disk(wholeDiskOf(id));
    const Disk *media = whole && whole->kind == QLatin1String("synthesized")
                            ? m.disk(wholeDiskOf(whole->physicalStore))
                            : whole;
    const QString target = mountPoint.isEmpty() ? m.freeMountPoint(v->name) : mountPoint;
    if (media && media->kind == QLatin1String("image")) {
        QString error;
        const QByteArray user = qgetenv("USER");
        const QString options = QStringLiteral("local, nodev, nosuid, read-only, journaled, noowners, mounted by %1")
                                    .arg(user.isEmpty() ? QStringLiteral("root") : QString::fromLocal8Bit(user));
        if (!mountImageVolume(*v, media->imagePath, target, options, &error)) {
            printErr(QStringLiteral("Volume on %1 failed to mount\n%2\n").arg(id, error));
            return 1;
        }
        v->used = folderSize(target);
    } else if (!mountVolume(*v, target, readOnly)) {
        printErr(QStringLiteral("Volume on %1 failed to mount\n").arg(id));
        return 1;
    }
    // The Mac repeats the device as it was typed ("disk7s1" or "/dev/disk7s1").
    printOut(QStringLiteral("Volume %1 on %2 mounted\n").arg(v->name, device));
    return 0;
}

} // namespace

int runMount(const QString &root, const QStringList &args)
{
    Q_UNUSED(args)
    return withMachine(root, false, [](Machine &m) {
        printOut(formatMount(m));
        return 0;
    });
}

int runDf(const QString &root, const QStringList &args)
{
    Q_UNUSED(args)
    return withMachine(root, false, [](Machine &m) {
        printOut(formatDf(m));
        return 0;
    });
}

// The disks connected now, by number and by the disk's own UUID: a disk that
// left and another that took its number differ by UUID.
QSet<QString> connectedDisks(const QString &root)
{
    QSet<QString> disks;
    withMachine(root, false, [&](Machine &m) {
        for (const Disk &d : m.disks)
            disks.insert(QStringLiteral("%1 %2 %3").arg(d.id, d.uuid).arg(d.appearance));
        return 0;
    });
    return disks;
}

// What tells one state file from the next: a save writes a new file and
// renames it into place.
struct StateStamp
{
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = -1;
    bool operator==(const StateStamp &o) const
    {
        return inode == o.inode && size == o.size && modifiedNs == o.modifiedNs;
    }
};

StateStamp stateStamp(const QString &path)
{
    struct stat st;
    StateStamp stamp;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return stamp;
}

// Sleeps until the machine may have changed: its folder had a file renamed
// into place (a save of the state) or removed (the machine taken away), or
// the process that started the watch ended. The kernel wakes it for each;
// where it offers neither kind of notice, it looks ten times a second.
class MachineWake
{
public:
    MachineWake(const QString &folder, pid_t parent)
    {
        changes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (changes >= 0
            && ::inotify_add_watch(changes, QFile::encodeName(folder).constData(),
                                   IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)
                   < 0) {
            ::close(changes);
            changes = -1;
        }
        parentEnd = int(::syscall(SYS_pidfd_open, parent, 0));
    }
    ~MachineWake()
    {
        for (const int fd : {changes, parentEnd})
            if (fd >= 0)
                ::close(fd);
    }
    MachineWake(const MachineWake &) = delete;
    MachineWake &operator=(const MachineWake &) = delete;

    void sleep()
    {
        if (changes < 0 || parentEnd < 0) {
            QThread::msleep(100);
            return;
        }
        pollfd fds[2] = {{changes, POLLIN, 0}, {parentEnd, POLLIN, 0}};
        if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
            char events[4096];
            while (::read(changes, events, sizeof events) > 0) {
            }
        }
    }

private:
    int changes = -1;
    int parentEnd = -1;
};

QString activityLine(const char *event, const QString &disk)
{
    return QStringLiteral("***%1 ('%2', DAVolumePath = '<null>', DAVolumeKind = '<null>', DAVolumeName = '<null>') "
                          "Time=%3\n")
        .arg(QLatin1String(event), disk, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HH:mm:ss.zzz0")));
}

// diskutil activity: the disks' comings and goings as the Disk Arbitration
// framework reports them, until a signal ends it. The simulated one looks at
// the machine as it changes and reports what changed; the disks there at the
// start are reported first, as a Mac does.
int diskutilActivity(const QString &root)
{
    // A Mac's tool runs until a signal ends it; the simulated one also ends
    // with whoever started it and with its machine, so that a test that
    // killed the updater leaves none behind.
    const pid_t parent = ::getppid();
    const QString state = root + QStringLiteral("/.macsim/state.json");
    // What is connected as the watch begins is reported first, then idle.
    // Every change of the machine replaces its state file, so a look whose
    // file is the one seen last has nothing to report and takes no lock.
    // Watched before the first look, so that no change after it goes unseen.
    MachineWake wake(root + QStringLiteral("/.macsim"), parent);
    StateStamp seen = stateStamp(state);
    QSet<QString> before = connectedDisks(root);
    printOut(QStringLiteral("***Begin monitoring DiskArbitration activity\n"));
    QStringList present;
    for (const QString &disk : before)
        present << disk.section(QLatin1Char(' '), 0, 0);
    std::sort(present.begin(), present.end());
    for (const QString &disk : present)
        printOut(activityLine("DiskAppeared", disk));
    printOut(QStringLiteral("***DAIdle (no more changes being reported)\n"));
    for (;;) {
        wake.sleep();
        if (::getppid() != parent || !QFileInfo::exists(state))
            return 0;
        const StateStamp stamp = stateStamp(state);
        if (stamp == seen)
            continue;
        seen = stamp;
        const QSet<QString> now = connectedDisks(root);
        QStringList gone;
        QStringList came;
        for (const QString &disk : before)
            if (!now.contains(disk))
                gone << disk.section(QLatin1Char(' '), 0, 0);
        for (const QString &disk : now)
            if (!before.contains(disk))
                came << disk.section(QLatin1Char(' '), 0, 0);
        std::sort(gone.begin(), gone.end());
        std::sort(came.begin(), came.end());
        for (const QString &disk : gone)
            printOut(activityLine("DiskDisappeared", disk));
        for (const QString &disk : came)
            printOut(activityLine("DiskAppeared", disk));
        if (!gone.isEmpty() || !came.isEmpty())
            printOut(QStringLiteral("***DAIdle (no more changes being reported)\n"));
        before = now;
    }
}

void detachFamily(Machine &m, const QStringList &family, QList<Disk> *disks, QList<Partition> *partitions,
                  QList<Volume> *volumes);

// "diskutil eject disk4": the disk's volumes are unmounted and the whole
// disk leaves the Mac's lists, as after a real eject, while staying plugged
// in: "macsim plug" brings it back as a replug would. A part names the whole
// disk it lies on; the start-up disk and internal disks are refused.
int diskutilEject(Machine &m, const QStringList &args)
{
    const QString arg = args.value(1);
    const QString id = arg.isEmpty() ? QString() : m.resolve(arg);
    if (id.isEmpty()) {
        printErr(QStringLiteral("Unable to find disk for %1\n").arg(arg));
        return 1;
    }
    const QString diskId = wholeDiskOf(id);
    const Disk *d = m.disk(diskId);
    if (!d || d->kind != QLatin1String("physical")) {
        printErr(QStringLiteral("Unable to eject %1: not a physical disk\n").arg(arg));
        return 1;
    }
    if (d->internal) {
        printErr(QStringLiteral("Unable to eject %1: the disk is internal and cannot be ejected\n").arg(arg));
        return 1;
    }
    const QStringList family = removeDiskFamily(m, diskId);
    detachFamily(m, family, &m.unpluggedDisks, &m.unpluggedPartitions, &m.unpluggedVolumes);
    printOut(QStringLiteral("Disk /dev/%1 ejected\n").arg(diskId));
    return 0;
}

int runDiskutil(const QString &root, const QStringList &args)
{
    QString fault;
    withMachine(root, false, [&](Machine &m) {
        fault = m.diskutilFault;
        return 0;
    });
    if (fault == QLatin1String("hang")) {
        // A failing drive can keep diskutil from ever answering. The lock is
        // not held while it hangs, so the machine's other tools still answer.
        // Each hanging call leaves a line in diskutil-hangs, for a test to
        // wait on.
        QFile hangs(root + QStringLiteral("/diskutil-hangs"));
        if (hangs.open(QIODevice::WriteOnly | QIODevice::Append))
            hangs.write(QByteArray::number(QCoreApplication::applicationPid()) + ' ' + args.join(QLatin1Char(' ')).toUtf8() + '\n');
        hangs.close();
        for (;;)
            QThread::sleep(3600);
    }
    const QString verb = args.value(0);
    if (fault == QLatin1String("apfs-error") && verb == QLatin1String("apfs")) {
        printOut(QStringLiteral("Error beginning APFS listing: -69808: Some information was unavailable during an "
                                "internal operation\n"));
        return 1;
    }
    if (verb == QLatin1String("info") || verb == QLatin1String("information"))
        return withMachine(root, false, [&](Machine &m) { return diskutilInfo(m, args); });
    if (verb == QLatin1String("apfs") && args.value(1) == QLatin1String("list"))
        return withMachine(root, false, [&](Machine &m) { return diskutilApfsList(m, args); });
    if (verb == QLatin1String("mount"))
        return withMachine(root, true, [&](Machine &m) { return diskutilMount(m, args); });
    if (verb == QLatin1String("eject"))
        return withMachine(root, true, [&](Machine &m) { return diskutilEject(m, args); });
    if (verb == QLatin1String("activity"))
        return diskutilActivity(root);
    printErr(QStringLiteral("diskutil: did not recognize verb \"%1\"; type \"diskutil\" for a list\n").arg(verb));
    return 1;
}

namespace {

// How the simulated hdiutil lays out an attached image and its table, chosen by
// MACSIM_ATTACH_LAYOUT (tests and demos set it):
//   standard         GUID map, EFI and APFS partitions, then the container and its volume
//   container-first  the same rows, the container's printed before the image's own
//   no-efi           GUID map and APFS partition only, then the container and its volume
//   bare-disk        no partition map: one bare whole-disk line, the volume on the disk itself
//   verbose-trailer  the standard table, with -verbose chatter printed after it as well
QString attachLayout()
{
    const QByteArray layout = qgetenv("MACSIM_ATTACH_LAYOUT");
    return layout.isEmpty() ? QStringLiteral("standard") : QString::fromLatin1(layout);
}

int hdiutilAttach(Machine &m, const QStringList &args)
{
    bool verbose = false;
    bool noMount = false;
    QString file;
    QString mountPointOption;
    // Options may come before or after the image's path; -mountpoint takes a value.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("-verbose"))
            verbose = true;
        else if (a == QLatin1String("-nomount"))
            noMount = true;
        else if (a == QLatin1String("-mountpoint") && i + 1 < args.size())
            mountPointOption = args.at(++i);
        else if (!a.startsWith(QLatin1Char('-')))
            file = a;
    }
    const QString layout = attachLayout();
    const QStringList layouts{"standard", "container-first", "no-efi", "bare-disk", "verbose-trailer"};
    if (!layouts.contains(layout)) {
        printErr(QStringLiteral("macsim: unknown MACSIM_ATTACH_LAYOUT \"%1\"\n").arg(layout));
        return 1;
    }
    if (verbose)
        printOut(attachVerbosePrelude());
    if (file.isEmpty()) {
        printErr(QStringLiteral("hdiutil: attach: no image specified\n"));
        return 1;
    }
    if (!QFileInfo(file).isFile()) {
        printErr(QStringLiteral("hdiutil: attach failed - No such file or directory\n"));
        return 1;
    }
    if (!looksLikeImage(file)) {
        printErr(QStringLiteral("hdiutil: attach failed - image not recognized\n"));
        return 1;
    }
    const bool bare = layout == QLatin1String("bare-disk");
    const bool efi = !bare && layout != QLatin1String("no-efi");
    const qint64 size = QFileInfo(file).size();
    const qint64 efiSize = efi ? 209715200 : 0;
    Disk image;
    image.id = m.nextFreeDisk();
    image.kind = QStringLiteral("image");
    image.protocol = QStringLiteral("Disk Image");
    image.mediaName = QStringLiteral("Apple UDIF read-only compressed (zlib) Media");
    image.size = size + (bare ? 0 : 40960 + efiSize);
    image.scheme = bare ? QString() : QStringLiteral("GUID_partition_scheme");
    image.imagePath = QFileInfo(file).absoluteFilePath();
    image.uuid = Machine::newUuid();
    m.disks.append(image);

    QStringList imageRows;
    QStringList containerRows;
    Volume v;
    v.name = imageVolumeName(file);
    v.used = size;
    v.uuid = Machine::newUuid();
    v.readOnly = true;
    if (bare) {
        v.device = image.id;
        v.fs = QStringLiteral("hfs");
        v.size = size;
    } else {
        const QString apfsPartition = image.id + (efi ? "s2" : "s1");
        if (efi)
            m.partitions.append(Partition{image.id + "s1", image.id, "EFI", "EFI", efiSize, Machine::newUuid()});
        m.partitions.append(Partition{apfsPartition, image.id, "Apple_APFS", "", size + 20480, Machine::newUuid()});

        Disk container;
        container.id = m.nextFreeDisk();
        container.kind = QStringLiteral("synthesized");
        container.protocol = QStringLiteral("Disk Image");
        container.mediaName = QStringLiteral("AppleAPFSMedia");
        container.size = size + 20480;
        container.physicalStore = apfsPartition;
        container.uuid = Machine::newUuid();
        m.disks.append(container);

        v.device = container.id + "s1";
        v.fs = QStringLiteral("apfs");
        v.size = container.size;

        imageRows << attachTableRow("/dev/" + image.id, "GUID_partition_scheme", QString());
        if (efi)
            imageRows << attachTableRow("/dev/" + image.id + "s1", "EFI", QString());
        imageRows << attachTableRow("/dev/" + apfsPartition, "Apple_APFS", QString());
        containerRows << attachTableRow("/dev/" + container.id, "EF57347C-0000-11AA-AA11-0030654", QString());
    }
    m.volumes.append(v);

    QString mountPoint;
    if (!noMount) {
        mountPoint = mountPointOption.isEmpty() ? m.freeMountPoint(v.name) : mountPointOption;
        QString error;
        if (!mountImageVolume(*m.volumeByDevice(v.device), image.imagePath, mountPoint,
                              QStringLiteral("local, nodev, nosuid, read-only, journaled, noowners"), &error))
            mountPoint.clear();
    }
    if (bare)
        imageRows << attachTableRow("/dev/" + v.device, QString(), mountPoint);
    else
        containerRows << attachTableRow("/dev/" + v.device, "41504653-0000-11AA-AA11-0030654", mountPoint);

    const QStringList rows = layout == QLatin1String("container-first") ? containerRows + imageRows
                                                                         : imageRows + containerRows;
    printOut(rows.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    if (verbose && layout == QLatin1String("verbose-trailer"))
        printOut(attachVerboseTrailer());
    return 0;
}

int hdiutilEject(Machine &m, const QStringList &args)
{
    const QString arg = args.value(1);
    const QString id = arg.isEmpty() ? QString() : m.resolve(arg);
    if (id.isEmpty()) {
        printErr(QStringLiteral("hdiutil: %1 failed - No such file or directory\n").arg(args.value(0)));
        return 1;
    }
    // Whatever part was named, the physical (or image) disk it lies on goes.
    QString diskId = wholeDiskOf(id);
    if (const Disk *d = m.disk(diskId); d && d->kind == QLatin1String("synthesized"))
        diskId = wholeDiskOf(d->physicalStore);
    const QStringList family = removeDiskFamily(m, diskId);
    for (int i = m.partitions.size() - 1; i >= 0; --i)
        if (family.contains(m.partitions.at(i).disk))
            m.partitions.removeAt(i);
    for (int i = m.disks.size() - 1; i >= 0; --i)
        if (family.contains(m.disks.at(i).id))
            m.disks.removeAt(i);
    printOut(QStringLiteral("\"%1\" ejected.\n").arg(diskId));
    return 0;
}

// "hdiutil info": the framework lines, then per attached image its
// properties and its devices (the image's disk and partitions, then the
// container synthesized from it and the container's volumes), as a Mac
// prints them.
int hdiutilInfo(const Machine &m)
{
    const QString rule = QStringLiteral("================================================\n");
    QString text = QStringLiteral("framework       : 671\ndriver          : 10.14v671\n");
    for (const Disk &image : m.disks) {
        if (image.kind != QLatin1String("image"))
            continue;
        text += rule;
        text += QStringLiteral("image-path      : %1\n").arg(image.imagePath);
        text += QStringLiteral("shadow-path     : <none>\n"
                               "icon-path       : /System/Library/PrivateFrameworks/DiskImages.framework/Resources/CDiskImage.icns\n"
                               "image-type      : UDIF read-only compressed (zlib)\n"
                               "system-image    : false\n");
        text += QStringLiteral("blockcount      : %1\nblocksize       : 512\n").arg(image.size / 512);
        text += QStringLiteral("writeable       : FALSE\nautodiskmount   : FALSE\nremovable       : TRUE\n"
                               "image-encrypted : false\nmounting user   : root\nmounting mode   : <unknown>\n"
                               "process ID      : 4242\n");
        auto volumeRows = [&](const QString &diskId) {
            QString rows;
            for (const Volume &v : m.volumes) {
                if (v.device != diskId && !v.device.startsWith(diskId + QLatin1Char('s')))
                    continue;
                if (v.device != diskId)
                    rows += attachTableRow("/dev/" + v.device, QStringLiteral("41504653-0000-11AA-AA11-0030654"),
                                           v.mountPoint) + QLatin1Char('\n');
            }
            return rows;
        };
        text += attachTableRow("/dev/" + image.id, image.scheme, QString()) + QLatin1Char('\n');
        for (const Partition &p : m.partitions) {
            if (p.disk == image.id)
                text += attachTableRow("/dev/" + p.id, p.type, QString()) + QLatin1Char('\n');
        }
        for (const Volume &v : m.volumes) {
            if (v.device == image.id)
                text += attachTableRow("/dev/" + v.device, QString(), v.mountPoint) + QLatin1Char('\n');
        }
        for (const Disk &container : m.disks) {
            if (container.kind != QLatin1String("synthesized") || !container.physicalStore.startsWith(image.id + QLatin1Char('s')))
                continue;
            text += attachTableRow("/dev/" + container.id, QStringLiteral("EF57347C-0000-11AA-AA11-0030654"), QString())
                + QLatin1Char('\n');
            text += volumeRows(container.id);
        }
    }
    printOut(text);
    return 0;
}

} // namespace

int runHdiutil(const QString &root, const QStringList &args)
{
    const QString verb = args.value(0);
    if (verb == QLatin1String("attach"))
        return withMachine(root, true, [&](Machine &m) { return hdiutilAttach(m, args); });
    if (verb == QLatin1String("eject") || verb == QLatin1String("detach"))
        return withMachine(root, true, [&](Machine &m) { return hdiutilEject(m, args); });
    if (verb == QLatin1String("info"))
        return withMachine(root, false, [&](Machine &m) { return hdiutilInfo(m); });
    printErr(QStringLiteral("hdiutil: unknown verb \"%1\"\n").arg(verb));
    return 1;
}

int runSetFile(const QString &root, const QStringList &args)
{
    if (args.size() < 3 || args.at(0) != QLatin1String("-a")) {
        printErr(QStringLiteral("usage: SetFile [-a attributes] file ...\n"));
        return 2;
    }
    return withMachine(root, true, [&](Machine &m) {
        int status = 0;
        for (int i = 2; i < args.size(); ++i) {
            const QString path = args.at(i);
            if (!QFileInfo::exists(path)) {
                printErr(QStringLiteral("ERROR: File Not Found. (-43)  on file: %1\n").arg(path));
                status = 1;
                continue;
            }
            if (!args.at(1).contains(QLatin1Char('C')))
                continue;
            if (Volume *v = m.volumeByMountPoint(path))
                v->customIcon = true;
            const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
            if (!m.customIconPaths.contains(cleaned))
                m.customIconPaths.append(cleaned);
        }
        return status;
    });
}

// system_profiler -json TYPE...: the USB report; with no type, the report of
// the machine's release. Only the JSON form is simulated.
int runSystemProfiler(const QString &root, const QStringList &args)
{
    QStringList types;
    bool json = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("-json"))
            json = true;
        else if (a == QLatin1String("-detailLevel") || a == QLatin1String("-timeout"))
            ++i;
        else if (!a.startsWith(QLatin1Char('-')))
            types << a;
    }
    if (!json) {
        printErr(QStringLiteral("macsim: the simulated system_profiler prints only its -json form\n"));
        return 1;
    }
    return withMachine(root, false, [&](Machine &m) {
        printOut(formatUsbReport(m, types.isEmpty() ? usbDataTypes(m) : types));
        return 0;
    });
}

// Takes every part of a disk (and the containers on it) out of the live lists.
void detachFamily(Machine &m, const QStringList &family, QList<Disk> *disks, QList<Partition> *partitions,
                  QList<Volume> *volumes)
{
    for (int i = 0; i < m.disks.size();) {
        if (family.contains(m.disks.at(i).id))
            disks->append(m.disks.takeAt(i));
        else
            ++i;
    }
    for (int i = 0; i < m.partitions.size();) {
        if (family.contains(m.partitions.at(i).disk))
            partitions->append(m.partitions.takeAt(i));
        else
            ++i;
    }
    for (int i = 0; i < m.volumes.size();) {
        if (family.contains(wholeDiskOf(m.volumes.at(i).device)))
            volumes->append(m.volumes.takeAt(i));
        else
            ++i;
    }
}

int runUnplug(const QString &root, const QStringList &args)
{
    return withMachine(root, true, [&](Machine &m) {
        QStringList targets;
        if (!args.isEmpty()) {
            targets << diskIdOf(args.first());
        } else {
            for (const Disk &d : m.disks)
                if (d.kind == QLatin1String("physical") && !d.internal)
                    targets << d.id;
        }
        if (targets.isEmpty()) {
            printErr(QStringLiteral("macsim: no external drive is plugged in\n"));
            return 1;
        }
        for (const QString &diskId : targets) {
            const Disk *d = m.disk(diskId);
            if (!d || d->kind != QLatin1String("physical") || d->internal) {
                printErr(QStringLiteral("macsim: %1 is not an external drive\n").arg(diskId));
                return 1;
            }
            const QStringList family = removeDiskFamily(m, diskId);
            detachFamily(m, family, &m.unpluggedDisks, &m.unpluggedPartitions, &m.unpluggedVolumes);
            printOut(QStringLiteral("unplugged %1\n").arg(diskId));
        }
        return 0;
    });
}

int runPlug(const QString &root, const QStringList &args)
{
    Q_UNUSED(args)
    return withMachine(root, true, [&](Machine &m) {
        if (m.unpluggedDisks.isEmpty()) {
            printErr(QStringLiteral("macsim: no drive is unplugged\n"));
            return 1;
        }
        // Each disk comes back under the next free number, as on a Mac: the
        // physical disk first, then the containers on it.
        QMap<QString, QString> renamed;
        QList<Disk> disks = m.unpluggedDisks;
        std::stable_sort(disks.begin(), disks.end(), [](const Disk &a, const Disk &b) {
            return a.kind == QLatin1String("physical") && b.kind != QLatin1String("physical");
        });
        for (Disk d : disks) {
            const QString fresh = m.nextFreeDisk();
            renamed.insert(d.id, fresh);
            d.id = fresh;
            ++d.appearance;
            m.disks.append(d);
        }
        auto rename = [&](const QString &id) {
            const QString whole = wholeDiskOf(id);
            return renamed.contains(whole) ? renamed.value(whole) + id.mid(whole.size()) : id;
        };
        for (Disk &d : m.disks)
            d.physicalStore = rename(d.physicalStore);
        for (Partition p : m.unpluggedPartitions) {
            p.id = rename(p.id);
            p.disk = rename(p.disk);
            m.partitions.append(p);
        }
        for (Volume v : m.unpluggedVolumes) {
            v.device = rename(v.device);
            m.volumes.append(v);
            if (!v.parkedAt.isEmpty())
                mountVolume(m.volumes.last(), m.freeMountPoint(v.name), false);
        }
        m.unpluggedDisks.clear();
        m.unpluggedPartitions.clear();
        m.unpluggedVolumes.clear();
        for (auto it = renamed.cbegin(); it != renamed.cend(); ++it)
            printOut(QStringLiteral("plugged %1 in as %2\n").arg(it.key(), it.value()));
        return 0;
    });
}

int runAttachVolume(const QString &root, const QStringList &arguments)
{
    QStringList args = arguments;
    const bool internal = args.removeAll(QStringLiteral("--internal")) > 0;
    const bool startupContainer = args.removeAll(QStringLiteral("--startup-container")) > 0;
    // Options with a value: the drive's media name and size, and the site
    // named in an operator's data written onto the new volume.
    auto takeValue = [&args](const QString &option, const QString &fallback) {
        const int at = args.indexOf(option);
        if (at < 0 || at + 1 >= args.size())
            return fallback;
        const QString value = args.at(at + 1);
        args.removeAt(at + 1);
        args.removeAt(at);
        return value;
    };
    const QString media = takeValue(QStringLiteral("--media"), QString());
    const QString sizeText = takeValue(QStringLiteral("--size"), QString());
    const QString site = takeValue(QStringLiteral("--operator-data"), QString());
    // A USB drive's serial number ("" for a drive that prints none) and port location.
    const bool serialGiven = args.contains(QStringLiteral("--serial"));
    const QString serial = takeValue(QStringLiteral("--serial"), QString());
    const QString location = takeValue(QStringLiteral("--location"), QString());
    static const QRegularExpression locationForm(QStringLiteral("\\A0x[0-9a-f]{8}\\z"));
    bool sizeOk = true;
    const qint64 size = sizeText.isEmpty() ? Q_INT64_C(32000000000) : sizeText.toLongLong(&sizeOk);
    if (args.isEmpty() || !sizeOk || size < 1073741824
        || (!location.isEmpty() && !locationForm.match(location).hasMatch())
        || args.contains(QStringLiteral("--serial")) || args.contains(QStringLiteral("--location"))) {
        printErr(QStringLiteral("usage: macsim attach-volume NAME [hfs|apfs|msdos] [--internal | --startup-container]\n"
                                "           [--media NAME] [--size BYTES (at least 1 GiB)] [--operator-data SITE]\n"
                                "           [--serial SERIAL (\"\" for none)] [--location 0x01100000]\n"));
        return 2;
    }
    return withMachine(root, true, [&](Machine &m) {
        const QString fs = args.value(1, QStringLiteral("hfs"));
        if (startupContainer) {
            // A volume added to the start-up disk's own APFS container.
            const QString container = QStringLiteral("disk3");
            int slice = 1;
            while (m.volumeByDevice(QStringLiteral("%1s%2").arg(container).arg(slice)))
                ++slice;
            Volume v = externalVolume(QStringLiteral("%1s%2").arg(container).arg(slice), args.first(),
                                      QStringLiteral("apfs"), 494384795648, 1048576);
            m.volumes.append(v);
            mountVolume(m.volumes.last(), m.freeMountPoint(v.name), false);
            printOut(QStringLiteral("/dev/%1 on %2\n").arg(v.device, m.volumes.last().mountPoint));
            return 0;
        }
        Disk d;
        d.id = m.nextFreeDisk();
        d.kind = QStringLiteral("physical");
        d.internal = internal;
        d.protocol = internal ? QStringLiteral("SATA") : QStringLiteral("USB");
        d.mediaName = !media.isEmpty() ? media
                      : internal       ? QStringLiteral("APPLE HDD ST1000DM003")
                                       : QStringLiteral("USB Flash Disk");
        d.size = size;
        d.scheme = QStringLiteral("GUID_partition_scheme");
        d.uuid = Machine::newUuid();
        if (isUsbDrive(d))
            m.usb.insert(d.uuid, UsbIdentity{serialGiven ? serial : generatedSerial(d.uuid),
                                             location.isEmpty() ? freeUsbLocation(m) : location});
        m.disks.append(d);
        m.partitions.append(Partition{d.id + "s1", d.id, "EFI", "EFI", 209715200, Machine::newUuid()});
        m.partitions.append(Partition{d.id + "s2", d.id, fs == "msdos" ? "Microsoft Basic Data" : "Apple_HFS",
                                      args.first(), d.size - 209715200, Machine::newUuid()});
        const Volume v = externalVolume(d.id + "s2", args.first(), fs, d.size - 209715200, 1048576);
        m.volumes.append(v);
        mountVolume(m.volumes.last(), m.freeMountPoint(v.name), false);
        if (!site.isEmpty()) {
            writeOperatorVolume(m.volumes.last().mountPoint, QStringLiteral("4.2.0"), site);
            m.volumes.last().used = folderSize(m.volumes.last().mountPoint);
        }
        printOut(QStringLiteral("/dev/%1 on %2\n").arg(v.device, m.volumes.last().mountPoint));
        return 0;
    });
}

// macsim add-volume DISK NAME: one more HFS partition and volume on an
// external drive, mounted (the drive then carries a volume of another name).
int runAddVolume(const QString &root, const QStringList &args)
{
    if (args.size() != 2) {
        printErr(QStringLiteral("usage: macsim add-volume DISK NAME\n"));
        return 2;
    }
    const QString diskId = diskIdOf(args.at(0));
    return withMachine(root, true, [&](Machine &m) {
        const Disk *d = m.disk(diskId);
        if (!d || d->kind != QLatin1String("physical") || d->internal) {
            printErr(QStringLiteral("macsim: %1 is not an external drive\n").arg(diskId));
            return 1;
        }
        int slice = 1;
        while (m.partition(QStringLiteral("%1s%2").arg(diskId).arg(slice)))
            ++slice;
        const QString device = QStringLiteral("%1s%2").arg(diskId).arg(slice);
        m.partitions.append(Partition{device, diskId, "Apple_HFS", args.at(1), qint64(1073741824), Machine::newUuid()});
        m.volumes.append(externalVolume(device, args.at(1), QStringLiteral("hfs"), qint64(1073741824), 1048576));
        mountVolume(m.volumes.last(), m.freeMountPoint(args.at(1)), false);
        printOut(QStringLiteral("/dev/%1 on %2\n").arg(device, m.volumes.last().mountPoint));
        return 0;
    });
}

int runDiskutilFault(const QString &root, const QStringList &args)
{
    const QString fault = args.value(0);
    if (fault != QLatin1String("hang") && fault != QLatin1String("apfs-error") && fault != QLatin1String("none")) {
        printErr(QStringLiteral("usage: macsim diskutil-fault hang|apfs-error|none\n"));
        return 2;
    }
    return withMachine(root, true, [&](Machine &m) {
        m.diskutilFault = fault == QLatin1String("none") ? QString() : fault;
        return 0;
    });
}

int runDetachVolume(const QString &root, const QStringList &args)
{
    if (args.isEmpty()) {
        printErr(QStringLiteral("usage: macsim detach-volume NAME|MOUNTPOINT\n"));
        return 2;
    }
    return withMachine(root, true, [&](Machine &m) {
        for (Volume &v : m.volumes) {
            if (v.name == args.first() || (!v.mountPoint.isEmpty() && v.mountPoint == args.first())) {
                if (v.system) {
                    printErr(QStringLiteral("macsim: %1 belongs to the start-up disk\n").arg(v.name));
                    return 1;
                }
                unmountVolume(m, v);
                printOut(QStringLiteral("detached %1\n").arg(v.device));
                return 0;
            }
        }
        printErr(QStringLiteral("macsim: no volume named %1\n").arg(args.first()));
        return 1;
    });
}

int runRewriteDrive(const QString &root, const QStringList &args)
{
    const QString diskId = diskIdOf(args.value(0));
    const int versionAt = args.indexOf(QStringLiteral("--version"));
    const QString version = versionAt >= 0 ? args.value(versionAt + 1) : QStringLiteral("0.0.0");
    return withMachine(root, true, [&](Machine &m) {
        const Disk *d = m.disk(diskId);
        if (!d || d->kind != QLatin1String("physical") || d->internal) {
            printErr(QStringLiteral("macsim: %1 is not an external drive\n").arg(diskId));
            return 1;
        }
        const QStringList family = m.familyOf(diskId);
        int rewritten = 0;
        for (Volume &v : m.volumes) {
            if (!family.contains(wholeDiskOf(v.device)) || v.mountPoint.isEmpty())
                continue;
            emptyFolder(v.mountPoint);
            writeFreshVolume(v.mountPoint, v.name, version);
            v.used = folderSize(v.mountPoint);
            // An erased and rewritten volume is a new one.
            v.uuid = Machine::newUuid();
            if (Partition *p = m.partition(v.device))
                p->uuid = Machine::newUuid();
            ++rewritten;
        }
        printOut(QStringLiteral("rewrote %1 volume(s) on %2\n").arg(rewritten).arg(diskId));
        return rewritten > 0 ? 0 : 1;
    });
}

} // namespace macsim
