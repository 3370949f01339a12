#include "sim/machine.h"

#include "sim/usb_report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

namespace macsim {

namespace {

QJsonObject toJson(const Disk &d)
{
    return QJsonObject{{"id", d.id}, {"kind", d.kind}, {"internal", d.internal}, {"protocol", d.protocol},
                       {"mediaName", d.mediaName}, {"size", double(d.size)}, {"scheme", d.scheme},
                       {"imagePath", d.imagePath}, {"physicalStore", d.physicalStore}, {"uuid", d.uuid},
                       {"appearance", d.appearance}};
}

Disk diskFrom(const QJsonObject &o)
{
    Disk d;
    d.id = o["id"].toString();
    d.kind = o["kind"].toString();
    d.internal = o["internal"].toBool();
    d.protocol = o["protocol"].toString();
    d.mediaName = o["mediaName"].toString();
    d.size = qint64(o["size"].toDouble());
    d.scheme = o["scheme"].toString();
    d.imagePath = o["imagePath"].toString();
    d.physicalStore = o["physicalStore"].toString();
    d.uuid = o["uuid"].toString();
    d.appearance = o["appearance"].toInt();
    return d;
}

QJsonObject toJson(const Partition &p)
{
    return QJsonObject{{"id", p.id}, {"disk", p.disk}, {"type", p.type}, {"name", p.name},
                       {"size", double(p.size)}, {"uuid", p.uuid}};
}

Partition partitionFrom(const QJsonObject &o)
{
    Partition p;
    p.id = o["id"].toString();
    p.disk = o["disk"].toString();
    p.type = o["type"].toString();
    p.name = o["name"].toString();
    p.size = qint64(o["size"].toDouble());
    p.uuid = o["uuid"].toString();
    return p;
}

QJsonObject toJson(const Volume &v)
{
    return QJsonObject{{"device", v.device}, {"name", v.name}, {"fs", v.fs}, {"mountPoint", v.mountPoint},
                       {"readOnly", v.readOnly}, {"system", v.system}, {"options", v.options},
                       {"size", double(v.size)}, {"used", double(v.used)}, {"uuid", v.uuid},
                       {"parkedAt", v.parkedAt}, {"customIcon", v.customIcon}, {"role", v.role},
                       {"sealed", v.sealed}};
}

Volume volumeFrom(const QJsonObject &o)
{
    Volume v;
    v.device = o["device"].toString();
    v.name = o["name"].toString();
    v.fs = o["fs"].toString();
    v.mountPoint = o["mountPoint"].toString();
    v.readOnly = o["readOnly"].toBool();
    v.system = o["system"].toBool();
    v.options = o["options"].toString();
    v.size = qint64(o["size"].toDouble());
    v.used = qint64(o["used"].toDouble());
    v.uuid = o["uuid"].toString();
    v.parkedAt = o["parkedAt"].toString();
    v.customIcon = o["customIcon"].toBool();
    v.role = o["role"].toString();
    v.sealed = o["sealed"].toBool();
    return v;
}

} // namespace

Volume externalVolume(const QString &device, const QString &name, const QString &fs, qint64 size, qint64 used)
{
    Volume v;
    v.device = device;
    v.name = name;
    v.fs = fs;
    // FAT and exFAT keep no journal.
    v.options = fs == QLatin1String("msdos") || fs == QLatin1String("exfat")
                    ? QStringLiteral("local, nodev, nosuid, noowners")
                    : QStringLiteral("local, nodev, nosuid, journaled, noowners");
    v.size = size;
    v.used = used;
    v.uuid = Machine::newUuid();
    return v;
}

QString wholeDiskOf(const QString &id)
{
    static const QRegularExpression whole(QStringLiteral("^(disk[0-9]+)"));
    const QRegularExpressionMatch match = whole.match(id);
    return match.hasMatch() ? match.captured(1) : id;
}

bool Machine::load(QString *error)
{
    QFile file(statePath());
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("no simulated machine at %1 (%2)").arg(root, file.errorString());
        return false;
    }
    const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue &v : o["disks"].toArray())
        disks.append(diskFrom(v.toObject()));
    for (const QJsonValue &v : o["partitions"].toArray())
        partitions.append(partitionFrom(v.toObject()));
    for (const QJsonValue &v : o["volumes"].toArray())
        volumes.append(volumeFrom(v.toObject()));
    for (const QJsonValue &v : o["customIconPaths"].toArray())
        customIconPaths.append(v.toString());
    for (const QJsonValue &v : o["unpluggedDisks"].toArray())
        unpluggedDisks.append(diskFrom(v.toObject()));
    for (const QJsonValue &v : o["unpluggedPartitions"].toArray())
        unpluggedPartitions.append(partitionFrom(v.toObject()));
    for (const QJsonValue &v : o["unpluggedVolumes"].toArray())
        unpluggedVolumes.append(volumeFrom(v.toObject()));
    diskutilFault = o["diskutilFault"].toString();
    macos = o["macos"].toInt(kCurrentMacos);
    const QJsonObject usbDrives = o["usb"].toObject();
    for (auto it = usbDrives.begin(); it != usbDrives.end(); ++it)
        usb.insert(it.key(), UsbIdentity{it.value()["serial"].toString(), it.value()["location"].toString()});
    // Drives of a machine laid out before drives had serial numbers.
    for (const QList<Disk> *list : {&disks, &unpluggedDisks})
        for (const Disk &d : *list)
            if (isUsbDrive(d) && !usb.contains(d.uuid))
                usb.insert(d.uuid, UsbIdentity{generatedSerial(d.uuid), freeUsbLocation(*this)});
    return true;
}

namespace {

// A Mac counts in 512-byte sectors and 4096-byte allocation blocks.
qint64 roundedUp(qint64 bytes, qint64 unit)
{
    return bytes <= 0 ? 0 : (bytes + unit - 1) / unit * unit;
}

} // namespace

void Machine::normalise()
{
    for (Disk &x : disks)
        x.size = roundedUp(x.size, 512);
    for (Partition &x : partitions)
        x.size = roundedUp(x.size, 512);
    for (Volume &x : volumes) {
        x.size = roundedUp(x.size, 512);
        x.used = roundedUp(x.used, 4096);
    }
}

bool Machine::save(QString *error)
{
    normalise();
    QJsonArray d, p, v, icons, ud, up, uv;
    for (const Disk &x : disks)
        d.append(toJson(x));
    for (const Partition &x : partitions)
        p.append(toJson(x));
    for (const Volume &x : volumes)
        v.append(toJson(x));
    for (const Disk &x : unpluggedDisks)
        ud.append(toJson(x));
    for (const Partition &x : unpluggedPartitions)
        up.append(toJson(x));
    for (const Volume &x : unpluggedVolumes)
        uv.append(toJson(x));
    for (const QString &x : customIconPaths)
        icons.append(x);
    QJsonObject usbDrives;
    for (auto it = usb.cbegin(); it != usb.cend(); ++it)
        usbDrives.insert(it.key(), QJsonObject{{"serial", it->serial}, {"location", it->location}});
    QDir().mkpath(QFileInfo(statePath()).path());
    QFile lock(lockPath());
    if (!lock.exists() && !lock.open(QIODevice::WriteOnly)) {
        *error = lock.errorString();
        return false;
    }
    lock.close();
    QSaveFile file(statePath());
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(QJsonObject{{"disks", d}, {"partitions", p}, {"volumes", v},
                                         {"customIconPaths", icons}, {"unpluggedDisks", ud},
                                         {"unpluggedPartitions", up}, {"unpluggedVolumes", uv},
                                         {"diskutilFault", diskutilFault}, {"macos", macos},
                                         {"usb", usbDrives}})
                   .toJson());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

Disk *Machine::disk(const QString &id)
{
    for (Disk &d : disks)
        if (d.id == id)
            return &d;
    return nullptr;
}

const Disk *Machine::disk(const QString &id) const
{
    for (const Disk &d : disks)
        if (d.id == id)
            return &d;
    return nullptr;
}

Partition *Machine::partition(const QString &id)
{
    for (Partition &p : partitions)
        if (p.id == id)
            return &p;
    return nullptr;
}

Volume *Machine::volumeByDevice(const QString &id)
{
    for (Volume &v : volumes)
        if (v.device == id)
            return &v;
    return nullptr;
}

Volume *Machine::volumeByMountPoint(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    for (Volume &v : volumes)
        if (!v.mountPoint.isEmpty() && QDir::cleanPath(v.mountPoint) == cleaned)
            return &v;
    return nullptr;
}

QString Machine::resolve(const QString &argument)
{
    QString id = argument;
    if (id.startsWith(QLatin1String("/dev/")))
        id = id.mid(5);
    if (disk(id) || partition(id) || volumeByDevice(id))
        return id;
    if (argument.startsWith(QLatin1Char('/'))) {
        if (Volume *v = volumeByMountPoint(argument))
            return v->device;
    }
    return QString();
}

bool Machine::isWholeDisk(const QString &id) const
{
    for (const Disk &d : disks)
        if (d.id == id)
            return true;
    return false;
}

QList<Partition> Machine::partitionsOf(const QString &diskId) const
{
    QList<Partition> result;
    for (const Partition &p : partitions)
        if (p.disk == diskId)
            result.append(p);
    return result;
}

QList<Volume> Machine::volumesOfContainer(const QString &diskId) const
{
    QList<Volume> result;
    for (const Volume &v : volumes)
        if (wholeDiskOf(v.device) == diskId)
            result.append(v);
    return result;
}

QStringList Machine::familyOf(const QString &diskId) const
{
    QStringList family{diskId};
    for (const Disk &d : disks)
        if (d.kind == QLatin1String("synthesized") && wholeDiskOf(d.physicalStore) == diskId)
            family.append(d.id);
    return family;
}

QString Machine::nextFreeDisk(int lowest) const
{
    for (int n = lowest;; ++n) {
        const QString id = QStringLiteral("disk%1").arg(n);
        if (!isWholeDisk(id))
            return id;
    }
}

QString Machine::freeMountPoint(const QString &name) const
{
    QString candidate = volumesFolder() + QLatin1Char('/') + name;
    for (int n = 1; QFileInfo(candidate).exists() || QFileInfo(candidate).isSymLink(); ++n)
        candidate = volumesFolder() + QLatin1Char('/') + name + QStringLiteral(" %1").arg(n);
    return candidate;
}

QString Machine::newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace macsim
