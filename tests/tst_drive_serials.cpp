// The USB report reader names a disk's device and serial number only when the
// report says so for certain: on re-typed samples of both report forms, and
// on reports built to mislead it.

#include "core/disk/drive_serials.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using drive_serials::HardwareId;
using drive_serials::Report;

Q_DECLARE_METATYPE(drive_serials::Report)

namespace {

// The output of a sample under tests/fixtures/system_profiler: what follows its "# ---" line.
QString sample(const QString &name)
{
    QFile file(QStringLiteral(TAVIK_SOURCE_DIR "/tests/fixtures/system_profiler/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    const int marker = text.indexOf(QLatin1String("# ---\n"));
    return marker < 0 ? QString() : text.mid(marker + 6);
}

// A device of the older form; serial and location left out when empty.
QJsonObject olderDevice(const QString &name, const QString &serial, const QString &location,
                        const QStringList &disks = {}, const QJsonArray &children = {})
{
    QJsonObject o{{"_name", name}, {"manufacturer", "Maker"}, {"vendor_id", "0x0781  (SanDisk Corporation)"}};
    if (!serial.isNull())
        o["serial_num"] = serial;
    if (!location.isEmpty())
        o["location_id"] = location;
    if (!disks.isEmpty()) {
        QJsonArray media;
        for (const QString &disk : disks)
            media.append(QJsonObject{{"_name", name}, {"bsd_name", disk}, {"Logical Unit", 0}});
        o["Media"] = media;
    }
    if (!children.isEmpty())
        o["_items"] = children;
    return o;
}

QString report(const QJsonArray &devices, const QString &dataType = QStringLiteral("SPUSBDataType"))
{
    const QJsonArray buses{QJsonObject{{"_name", "USB31Bus"}, {"host_controller", "AppleT6000USBXHCI"}},
                           QJsonObject{{"_name", "USB31Bus"}, {"host_controller", "AppleT6000USBXHCI"}, {"_items", devices}}};
    return QString::fromUtf8(QJsonDocument(QJsonObject{{dataType, buses}}).toJson());
}

// Devices nested depth hubs deep, the last holding disk4.
QString nested(int depth)
{
    QJsonObject inner = olderDevice("Extreme SSD", "AA11BB22CC33", "0x02111110 / 9", {"disk4"});
    for (int i = 0; i < depth; ++i)
        inner = olderDevice("USB3.1 Hub", QString(), "0x02100000 / 1", {}, QJsonArray{inner});
    return report(QJsonArray{inner});
}

} // namespace

class TestDriveSerials : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void devicesOfSamples_data();
    void devicesOfSamples();
    void placeholderSerials_data();
    void placeholderSerials();
    void misleadingReports_data();
    void misleadingReports();
    void unreadableReports_data();
    void unreadableReports();
};

void TestDriveSerials::samples_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("serial"); // empty: unknown
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("reason"); // the reason when unknown

    const QString silicon = QStringLiteral("spusbdatatype-apple-silicon-1.txt");
    const QString twins = QStringLiteral("spusbdatatype-intel-twins-1.txt");
    const QString host = QStringLiteral("spusbhostdatatype-1.txt");
    QTest::newRow("drive behind a hub") << silicon << "disk4" << "32313431474E343032303738" << "0x02120000" << "SanDisk"
                                        << "Extreme SSD" << "";
    QTest::newRow("stick with zeros for a serial")
        << silicon << "disk6" << "" << "" << "" << "" << "\"USB DISK 2.0\" (disk6) prints the placeholder serial number \"0000000000000000\"";
    QTest::newRow("disk no device holds") << silicon << "disk5" << "" << "" << "" << "" << "no USB device in the report holds disk5";
    QTest::newRow("internal disk") << silicon << "disk0" << "" << "" << "" << "" << "no USB device in the report holds disk0";
    QTest::newRow("volume, not a disk") << silicon << "disk4s2" << "" << "" << "" << "" << "\"disk4s2\" is not a whole disk";
    QTest::newRow("no disk named") << silicon << "" << "" << "" << "" << "" << "\"\" is not a whole disk";
    QTest::newRow("first twin, hubs two deep") << twins << "disk4" << "31393236334C343030323135" << "0x14311000"
                                               << "SanDisk" << "Extreme SSD" << "";
    QTest::newRow("second twin") << twins << "disk5" << "31393236334C343030343837" << "0x14312000" << "SanDisk"
                                 << "Extreme SSD" << "";
    QTest::newRow("serial mostly zeros") << twins << "disk7" << "000000000000004217" << "0x14200000" << "Innostor"
                                         << "PenDrive" << "";
    QTest::newRow("macOS 26 report names no disk")
        << host << "disk4" << "" << "" << "" << "" << "the USB report of this macOS links no device to a disk";
}

void TestDriveSerials::samples()
{
    QFETCH(QString, file);
    QFETCH(QString, disk);
    QFETCH(QString, serial);
    QFETCH(QString, location);
    QFETCH(QString, vendor);
    QFETCH(QString, product);
    QFETCH(QString, reason);
    const QString output = sample(file);
    QVERIFY2(!output.isEmpty(), qPrintable(file));
    const drive_serials::Lookup lookup = drive_serials::lookUpDisk(output, disk);
    QCOMPARE(drive_serials::hardwareIdOfDisk(output, disk).has_value(), lookup.id.has_value());
    if (serial.isEmpty()) {
        QVERIFY2(!lookup.id, qPrintable(lookup.id ? lookup.id->serial : QString()));
        QCOMPARE(lookup.reason, reason);
        return;
    }
    QVERIFY2(lookup.id, qPrintable(lookup.reason));
    QCOMPARE(lookup.id->serial, serial);
    QCOMPARE(lookup.id->location, location);
    QCOMPARE(lookup.id->vendor, vendor);
    QCOMPARE(lookup.id->product, product);
    QCOMPARE(lookup.id->report, Report::UsbOlder);
    QVERIFY(lookup.reason.isEmpty());
}

void TestDriveSerials::devicesOfSamples_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("products");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QStringList>("locations");
    QTest::addColumn<QStringList>("disks");
    QTest::addColumn<Report>("report");

    // Hubs are devices too; names lose the blanks around them.
    QTest::newRow("Apple silicon") << "spusbdatatype-apple-silicon-1.txt"
                                   << QStringList{"USB3.1 Hub", "Extreme SSD", "Magic Keyboard", "USB DISK 2.0"}
                                   << QStringList{"", "32313431474E343032303738", "F0T1234567X1QWEAB", "0000000000000000"}
                                   << QStringList{"0x02100000", "0x02120000", "0x02110000", "0x02200000"}
                                   << QStringList{"", "disk4", "", "disk6"} << Report::UsbOlder;
    QTest::newRow("Intel, twins") << "spusbdatatype-intel-twins-1.txt"
                                  << QStringList{"4-Port USB 3.0 Hub", "4-Port USB 3.0 Hub", "Extreme SSD", "Extreme SSD", "PenDrive"}
                                  << QStringList{"", "", "31393236334C343030323135", "31393236334C343030343837", "000000000000004217"}
                                  << QStringList{"0x14300000", "0x14310000", "0x14311000", "0x14312000", "0x14200000"}
                                  << QStringList{"", "", "disk4", "disk5", "disk7"} << Report::UsbOlder;
    QTest::newRow("macOS 26") << "spusbhostdatatype-1.txt" << QStringList{"USB3.1 Hub", "Extreme SSD", "USB DISK 2.0"}
                              << QStringList{"", "32313431474E343032303738", "Not Provided"}
                              << QStringList{"0x01100000", "0x01120000", "0x01200000"} << QStringList{"", "", ""}
                              << Report::UsbNewer;
}

void TestDriveSerials::devicesOfSamples()
{
    QFETCH(QString, file);
    QFETCH(QStringList, products);
    QFETCH(QStringList, serials);
    QFETCH(QStringList, locations);
    QFETCH(QStringList, disks);
    QFETCH(Report, report);
    bool ok = false;
    const QList<drive_serials::UsbDevice> devices = drive_serials::usbDevices(sample(file), &ok);
    QVERIFY(ok);
    QStringList seenProducts, seenSerials, seenLocations, seenDisks;
    for (const drive_serials::UsbDevice &device : devices) {
        seenProducts << device.product;
        seenSerials << device.serial;
        seenLocations << device.location;
        seenDisks << device.disks.join(QLatin1Char(','));
        QCOMPARE(device.report, report);
    }
    QCOMPARE(seenProducts, products);
    QCOMPARE(seenSerials, serials);
    QCOMPARE(seenLocations, locations);
    QCOMPARE(seenDisks, disks);
}

void TestDriveSerials::placeholderSerials_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<bool>("placeholder");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("blanks") << "     " << true;
    QTest::newRow("Not Provided") << "Not Provided" << true;
    QTest::newRow("not provided, other case") << "not provided" << true;
    QTest::newRow("N/A") << "N/A" << true;
    QTest::newRow("zeros") << "0000000000" << true;
    QTest::newRow("zeros with blanks") << " 0000 0000 " << true;
    QTest::newRow("zeros with dashes") << "0000-0000-0000" << true;
    QTest::newRow("all F") << "FFFFFFFFFFFF" << true;
    QTest::newRow("redacted") << "************" << true;
    QTest::newRow("counting run") << "0123456789ABCDEF" << true;
    QTest::newRow("counting run from 1") << "123456789" << true;
    QTest::newRow("counting run, lower case") << "0123456789abcdef" << true;
    QTest::newRow("too short") << "A1" << true;
    QTest::newRow("control character") << QString("AB12\x01" "CD34") << true;
    QTest::newRow("replacement character") << QString("AB12") + QChar(QChar::ReplacementCharacter) + "CD34" << true;
    QTest::newRow("SanDisk serial") << "32313431474E343032303738" << false;
    QTest::newRow("mostly zeros") << "000000000000004217" << false;
    QTest::newRow("letters and digits") << "S2ZAVYR3A930EA" << false;
    QTest::newRow("blank at the end") << "4B1115P26043  " << false;
    QTest::newRow("four digits") << "1042" << false;
    QTest::newRow("counting run with more after it") << "0123456789ABCDEF42" << false;
}

void TestDriveSerials::placeholderSerials()
{
    QFETCH(QString, serial);
    QFETCH(bool, placeholder);
    QCOMPARE(drive_serials::isPlaceholderSerial(serial), placeholder);
}

void TestDriveSerials::misleadingReports_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("serial"); // of disk4; empty: unknown
    QTest::addColumn<QString>("reason");

    const QJsonObject drive = olderDevice("Extreme SSD", "AA11BB22CC33", "0x02100000 / 1", {"disk4"});
    QTest::newRow("one drive") << report({drive}) << "AA11BB22CC33" << "";
    QTest::newRow("twin with another serial")
        << report({drive, olderDevice("Extreme SSD", "AA11BB22CC44", "0x02200000 / 2", {"disk5"})}) << "AA11BB22CC33" << "";
    QTest::newRow("two devices claim the disk")
        << report({drive, olderDevice("Extreme SSD", "DD44EE55FF66", "0x02200000 / 2", {"disk4"})}) << ""
        << "2 USB entries claim disk4";
    QTest::newRow("one device lists the disk twice")
        << report({olderDevice("Extreme SSD", "AA11BB22CC33", "0x02100000 / 1", {"disk4", "disk4"})}) << ""
        << "2 USB entries claim disk4";
    QTest::newRow("card reader with two slots")
        << report({olderDevice("Card Reader", "AA11BB22CC33", "0x02100000 / 1", {"disk4", "disk5"})}) << ""
        << "\"Maker Card Reader\" holds 2 disks (disk4, disk5), so its serial number does not name disk4";
    QTest::newRow("no serial") << report({olderDevice("Extreme SSD", QString(), "0x02100000 / 1", {"disk4"})}) << ""
                               << "\"Maker Extreme SSD\" (disk4) prints no serial number";
    QTest::newRow("zeros") << report({olderDevice("Extreme SSD", "000000000000", "0x02100000 / 1", {"disk4"})}) << ""
                           << "\"Maker Extreme SSD\" (disk4) prints the placeholder serial number \"000000000000\"";
    QTest::newRow("cheap sticks share a serial")
        << report({olderDevice("Flash Disk", "AA11BB22CC33", "0x02100000 / 1", {"disk4"}),
                   olderDevice("Flash Disk", "aa11bb22cc33", "0x02200000 / 2", {"disk5"})})
        << "" << "\"Maker Flash Disk\" (disk4) prints the serial number \"AA11BB22CC33\", as \"Maker Flash Disk\" does";
    QTest::newRow("a hub's serial is not the drive's")
        << report({olderDevice("USB3.1 Hub", "HUB0SERIAL42", "0x02100000 / 1", {},
                               {olderDevice("Extreme SSD", QString(), "0x02110000 / 2", {"disk4"})})})
        << "" << "\"Maker Extreme SSD\" (disk4) prints no serial number";
    QTest::newRow("hubs five deep") << nested(5) << "AA11BB22CC33" << "";
    QTest::newRow("location not in the Mac's form")
        << report({olderDevice("Extreme SSD", "AA11BB22CC33", "port 3", {"disk4"})}) << "AA11BB22CC33" << "";
    QTest::newRow("disk absent") << report({olderDevice("Extreme SSD", "AA11BB22CC33", "0x02100000 / 1", {"disk5"})})
                                 << "" << "no USB device in the report holds disk4";
    QTest::newRow("no devices") << report({}) << "" << "no USB device in the report holds disk4";
    // Should a Mac of the newer form ever list a device's disks, they count as the older form's do.
    QJsonObject newer{{"_name", "Extreme SSD"}, {"USBDeviceKeySerialNumber", "AA11BB22CC33"},
                      {"USBKeyLocationID", "0x02100000"}, {"USBDeviceKeyVendorName", "SanDisk"},
                      {"Media", QJsonArray{QJsonObject{{"bsd_name", "disk4"}}}}};
    QTest::newRow("newer form with Media") << report({newer}, "SPUSBHostDataType") << "AA11BB22CC33" << "";
    QTest::newRow("older keys in the newer form")
        << report({olderDevice("Extreme SSD", "AA11BB22CC33", "0x02100000 / 1", {"disk4"})}, "SPUSBHostDataType") << ""
        << "\"Extreme SSD\" (disk4) prints no serial number";
}

void TestDriveSerials::misleadingReports()
{
    QFETCH(QString, output);
    QFETCH(QString, serial);
    QFETCH(QString, reason);
    const drive_serials::Lookup lookup = drive_serials::lookUpDisk(output, QStringLiteral("disk4"));
    if (serial.isEmpty()) {
        QVERIFY2(!lookup.id, qPrintable(lookup.id ? lookup.id->serial : QString()));
        QCOMPARE(lookup.reason, reason);
    } else {
        QVERIFY2(lookup.id, qPrintable(lookup.reason));
        QCOMPARE(lookup.id->serial, serial);
    }
    QCOMPARE(drive_serials::hardwareIdOfDisk(output, QStringLiteral("disk4")).has_value(), !serial.isEmpty());
}

void TestDriveSerials::unreadableReports_data()
{
    QTest::addColumn<QString>("output");
    const QString whole = sample(QStringLiteral("spusbdatatype-apple-silicon-1.txt"));
    QTest::newRow("nothing") << QString();
    QTest::newRow("text form") << "USB:\n\n    USB 3.1 Bus:\n\n      Host Controller Driver: AppleT6000USBXHCI\n";
    QTest::newRow("cut short") << whole.left(whole.size() / 2);
    QTest::newRow("list at the top") << "[ { \"SPUSBDataType\" : [ ] } ]";
    QTest::newRow("another data type") << "{ \"SPStorageDataType\" : [ ] }";
    QTest::newRow("buses not a list") << "{ \"SPUSBDataType\" : { } }";
    QTest::newRow("bus not an object") << "{ \"SPUSBDataType\" : [ \"USB31Bus\" ] }";
    QTest::newRow("items not a list") << "{ \"SPUSBDataType\" : [ { \"_items\" : { } } ] }";
    QTest::newRow("device not an object") << "{ \"SPUSBDataType\" : [ { \"_items\" : [ 4 ] } ] }";
    QTest::newRow("serial a number")
        << "{ \"SPUSBDataType\" : [ { \"_items\" : [ { \"serial_num\" : 1234567, \"Media\" : [ { \"bsd_name\" : \"disk4\" } ] } ] } ] }";
    QTest::newRow("Media not a list")
        << "{ \"SPUSBDataType\" : [ { \"_items\" : [ { \"serial_num\" : \"AA11BB22CC33\", \"Media\" : { \"bsd_name\" : \"disk4\" } } ] } ] }";
    QTest::newRow("Media entry not an object")
        << "{ \"SPUSBDataType\" : [ { \"_items\" : [ { \"serial_num\" : \"AA11BB22CC33\", \"Media\" : [ \"disk4\" ] } ] } ] }";
    QTest::newRow("name a list")
        << "{ \"SPUSBDataType\" : [ { \"_items\" : [ { \"_name\" : [ ], \"serial_num\" : \"AA11BB22CC33\", \"Media\" : [ { \"bsd_name\" : \"disk4\" } ] } ] } ] }";
    QTest::newRow("disk name a number")
        << "{ \"SPUSBDataType\" : [ { \"_items\" : [ { \"serial_num\" : \"AA11BB22CC33\", \"Media\" : [ { \"bsd_name\" : 4 } ] } ] } ] }";
    QTest::newRow("newer form not a list") << "{ \"SPUSBDataType\" : [ ], \"SPUSBHostDataType\" : \"none\" }";
    QTest::newRow("hubs forty deep") << nested(40);
}

void TestDriveSerials::unreadableReports()
{
    QFETCH(QString, output);
    bool ok = true;
    QVERIFY(drive_serials::usbDevices(output, &ok).isEmpty());
    QVERIFY(!ok);
    const drive_serials::Lookup lookup = drive_serials::lookUpDisk(output, QStringLiteral("disk4"));
    QVERIFY(!lookup.id);
    QCOMPARE(lookup.reason, QStringLiteral("the USB report could not be read"));
}

QTEST_GUILESS_MAIN(TestDriveSerials)
#include "tst_drive_serials.moc"
