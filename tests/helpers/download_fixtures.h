#pragma once

// Shared by the download tests: a simulated Mac's temporary folder holding the
// download cache, a sample release served by the local nginx release server,
// and a catcher for the window's warning boxes.

#include "../testsupport.h"
#include "http_test_server.h"
#include "manifest_fixtures.h"
#include "tools/publish/publish_keys.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#endif
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTimer>

#include <unistd.h>

namespace testsupport {

inline QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

inline QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A release folder with the sample release and a few files of the tests,
// served by nginx on 127.0.0.1; TAVIK_SIM_ROOT points at a private temporary
// folder tree in which the download cache is made.
class DownloadWorld
{
public:
    DownloadWorld()
    {
        base = QDir(dir.path()).canonicalPath();
        QDir().mkpath(base + "/mac/private/var/tmp");
        savedRoot = qgetenv("TAVIK_SIM_ROOT");
        qputenv("TAVIK_SIM_ROOT", QFile::encodeName(base + "/mac"));
        const ToolRun built = runTool(macsimPath(), {"release", base + "/release", "--version", "5.0.0"});
        if (built.exitCode != 0) {
            qWarning("macsim release failed: %s", built.err.constData());
            return;
        }
        blob = randomBytes(8 * 1048576, 7);
        writeFile(base + "/release/images/blob.bin", blob);
        writeFile(base + "/release/images/release 1+2.dmg", blob.left(3 * 1048576));
        const ToolRun started = runTool(releaseServerPath(), {"start", base + "/release", base + "/server"});
        serverRoot = QString::fromUtf8(started.out).trimmed();
        ready = started.exitCode == 0 && serverRoot.startsWith("http://127.0.0.1:");
        if (!ready)
            qWarning("release server did not start: %s", started.err.constData());
    }
    ~DownloadWorld()
    {
        runTool(releaseServerPath(), {"stop", base + "/server"});
        if (savedRoot.isNull())
            qunsetenv("TAVIK_SIM_ROOT");
        else
            qputenv("TAVIK_SIM_ROOT", savedRoot);
    }

    QString cacheFolder() const { return base + "/mac/private/var/tmp/TAVIK_IMAGER_Updater/"; }
    QString releaseFile(const QString &path) const { return base + "/release" + path; }
    QString hostPort() const { return serverRoot.mid(int(strlen("http://"))); }
    // The request lines and statuses nginx logged, one per request.
    QStringList accessLog() const
    {
        return QString::fromUtf8(readAll(base + "/server/logs/access.log")).split('\n', Qt::SkipEmptyParts);
    }
    // A download item for a file of the release folder, with its announced
    // size when one is given.
    QString item(const QString &urlPath, const QString &digest, qint64 size = -1) const
    {
        QString name = QFileInfo(urlPath).fileName().replace('+', '_');
        return serverRoot + urlPath + "===>>" + name + "===>>" + digest
            + (size >= 0 ? "===>>" + QString::number(size) : QString());
    }

    QTemporaryDir dir;
    QString base;
    QString serverRoot;
    QByteArray blob;
    bool ready = false;

private:
    QByteArray savedRoot;
};

// The simulator's test key, which the builds for this host trust.
inline QByteArray testKey()
{
    return readAll(QStringLiteral(TAVIK_TEST_KEY_FILE));
}

// The detached signature of data under the test key.
inline QByteArray testSignature(const QByteArray &data)
{
    return publish_keys::sign(data, testKey());
}

// Serves a manifest and its signature at path and path + ".sig".
inline void serveSigned(HttpTestServer &server, const QByteArray &path, const QByteArray &manifest)
{
    server.routes[path] = Route(200, manifest);
    server.routes[path + ".sig"] = Route(200, testSignature(manifest));
}

// A certificate for 127.0.0.1 made with openssl, trusted by this process only
// (added to the default TLS configuration, not by turning checks off).
struct TestCertificate
{
    explicit TestCertificate(const QString &folder, bool trust)
    {
        cert = folder + "/cert.pem";
        key = folder + "/key.pem";
        const ToolRun run = runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                                "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                                "subjectAltName=IP:127.0.0.1"});
        ok = run.exitCode == 0;
        if (ok && trust) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.addCaCertificates(cert);
            QSslConfiguration::setDefaultConfiguration(config);
        }
    }
    QString cert;
    QString key;
    bool ok = false;
};

#ifdef QT_WIDGETS_LIB
// Answers every warning box the code under test opens, keeping its text.
class BoxCatcher
{
public:
    BoxCatcher()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            texts << box->text();
            box->button(QMessageBox::Ok)->click();
        });
        timer.start(10);
    }
    QStringList texts;
    QTimer timer;
};
#endif

// Makes a file or folder belong to nobody (the tests run as root).
inline bool giveToNobody(const QString &path)
{
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

} // namespace testsupport
