#include "core/base/filehasher.h"

#include "testsupport.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qint64 MiB = 1048576;

using Report = std::pair<qint64, qint64>;

// A file of the given size with random content.
QString randomFile(const QTemporaryDir &dir, const QString &name, qint64 size)
{
    QByteArray content(int(size), Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) + 7);
    for (char &c : content)
        c = char(generator.bounded(256));
    const QString path = dir.filePath(name);
    testsupport::writeFile(path, content);
    return path;
}

// The digest the system's own tool gives for the file.
QString sha256sumOf(const QString &path)
{
    const testsupport::ToolRun run = testsupport::runTool(QStringLiteral("sha256sum"), {path});
    if (run.exitCode != 0)
        return QStringLiteral("sha256sum failed");
    return QString::fromLatin1(run.out.left(64));
}

} // namespace

class TestFileHasher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void emptyFileHasPublishedDigest();
    void agreesWithSha256sum_data();
    void agreesWithSha256sum();
    void progressPerChunk_data();
    void progressPerChunk();
    void missingFile();
    void readErrorGivesEmptyResult();
    void hashFileRunsOnPoolThread_data();
    void hashFileRunsOnPoolThread();
    void hashFileUsesProgressFunction();
    void copyWithHash_data();
    void copyWithHash();

private:
    QTemporaryDir dir;
};

void TestFileHasher::initTestCase()
{
    qRegisterMetaType<qint64>("qint64");
    QVERIFY(dir.isValid());
}

void TestFileHasher::emptyFileHasPublishedDigest()
{
    const QString path = dir.filePath(QStringLiteral("empty"));
    testsupport::writeFile(path, QByteArray());
    const QString empty = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QCOMPARE(FileHasher::computeHash(path), empty);

    FileHasher hasher;
    QSignalSpy spy(&hasher, &FileHasher::progressUpdated);
    QVERIFY(spy.isValid());
    QCOMPARE(hasher.computeHash(path, nullptr), empty);
    QCOMPARE(spy.count(), 0);
}

void TestFileHasher::agreesWithSha256sum_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("one byte short of a chunk") << MiB - 1;
    QTest::newRow("exactly one chunk") << MiB;
    QTest::newRow("one byte over a chunk") << MiB + 1;
    QTest::newRow("three chunks and a bit") << 3 * MiB + 4099;
}

void TestFileHasher::agreesWithSha256sum()
{
    QFETCH(qint64, size);
    const QString path = randomFile(dir, QStringLiteral("random-%1").arg(size), size);
    const QString expected = sha256sumOf(path);
    const QString digest = FileHasher::computeHash(path);
    QCOMPARE(digest, expected);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(digest).hasMatch());
    FileHasher hasher;
    QCOMPARE(hasher.computeHash(path, nullptr), expected);
}

// One report per chunk of at most 1 MiB, with the running count and the size.
void TestFileHasher::progressPerChunk_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("counts");
    QTest::newRow("empty") << qint64(0) << QList<qint64>{};
    QTest::newRow("below a chunk") << qint64(10) << QList<qint64>{10};
    QTest::newRow("exactly one chunk") << MiB << QList<qint64>{MiB};
    QTest::newRow("one byte over") << MiB + 1 << QList<qint64>{MiB, MiB + 1};
    QTest::newRow("two chunks and a bit") << 2 * MiB + 3 << QList<qint64>{MiB, 2 * MiB, 2 * MiB + 3};
}

void TestFileHasher::progressPerChunk()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, counts);
    const QString path = randomFile(dir, QStringLiteral("progress-%1").arg(size), size);
    QList<Report> expected;
    for (qint64 count : counts)
        expected.append({count, size});

    // With a progress function: it hears every chunk, the signal stays silent.
    FileHasher hasher;
    QSignalSpy spy(&hasher, &FileHasher::progressUpdated);
    QVERIFY(spy.isValid());
    QList<Report> reports;
    const QString digest = hasher.computeHash(path, [&](qint64 done, qint64 total) {
        reports.append({done, total});
    });
    QCOMPARE(digest, sha256sumOf(path));
    QCOMPARE(reports, expected);
    QCOMPARE(spy.count(), 0);

    // Without one: the signal carries the same reports.
    QCOMPARE(hasher.computeHash(path, nullptr), digest);
    QList<Report> signalled;
    for (const QList<QVariant> &arguments : qAsConst(spy))
        signalled.append({arguments.at(0).toLongLong(), arguments.at(1).toLongLong()});
    QCOMPARE(signalled, expected);
}

void TestFileHasher::missingFile()
{
    const QString path = dir.filePath(QStringLiteral("no-such-file"));
    const QByteArray message = "Failed to open file: \"" + path.toUtf8() + '"';
    QTest::ignoreMessage(QtDebugMsg, message.constData());
    QCOMPARE(FileHasher::computeHash(path), QString());

    FileHasher hasher;
    QSignalSpy progress(&hasher, &FileHasher::progressUpdated);
    QTest::ignoreMessage(QtDebugMsg, message.constData());
    QCOMPARE(hasher.computeHash(path, nullptr), QString());
    QCOMPARE(progress.count(), 0);
}

// A power attribute of a device without run-time power management answers
// every read with an I/O error, as a failing disk does.
void TestFileHasher::readErrorGivesEmptyResult()
{
    const QString path = QStringLiteral("/sys/devices/software/power/autosuspend_delay_ms");
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || probe.size() == 0)
        QSKIP("no sysfs attribute that fails on read here");
    char byte;
    if (probe.read(&byte, 1) >= 0)
        QSKIP("the sysfs attribute reads without error here");
    probe.close();
    QTest::ignoreMessage(QtDebugMsg, ("Error reading file: \"" + path.toUtf8() + '"').constData());
    QCOMPARE(FileHasher::computeHash(path), QString());
    FileHasher hasher;
    QTest::ignoreMessage(QtDebugMsg, ("Error reading file: \"" + path.toUtf8() + '"').constData());
    QCOMPARE(hasher.computeHash(path, nullptr), QString());
}

void TestFileHasher::hashFileRunsOnPoolThread_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("file") << true;
    QTest::newRow("missing file") << false;
}

void TestFileHasher::hashFileRunsOnPoolThread()
{
    QFETCH(bool, exists);
    const qint64 size = 2 * MiB + 1;
    const QString path = exists ? randomFile(dir, QStringLiteral("async"), size)
                                : dir.filePath(QStringLiteral("async-missing"));
    if (!exists)
        QTest::ignoreMessage(QtDebugMsg, ("Failed to open file: \"" + path.toUtf8() + '"').constData());

    FileHasher hasher;
    QThread *progressThread = nullptr;
    QThread *completionThread = nullptr;
    QList<Report> reports;
    QString result = QStringLiteral("not emitted");
    int completions = 0;
    connect(&hasher, &FileHasher::progressUpdated, &hasher,
            [&](qint64 done, qint64 total) {
                progressThread = QThread::currentThread();
                reports.append({done, total});
            },
            Qt::DirectConnection);
    connect(&hasher, &FileHasher::hashCompleted, &hasher,
            [&](const QString &hash) {
                completionThread = QThread::currentThread();
                result = hash;
                ++completions;
            },
            Qt::DirectConnection);

    hasher.hashFile(path, nullptr);
    QTRY_COMPARE(completions, 1);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(completions, 1);
    QVERIFY(completionThread != QThread::currentThread());
    if (exists) {
        QCOMPARE(result, sha256sumOf(path));
        QCOMPARE(reports, (QList<Report>{{MiB, size}, {2 * MiB, size}, {size, size}}));
        QCOMPARE(progressThread, completionThread);
    } else {
        QCOMPARE(result, QString());
        QVERIFY(reports.isEmpty());
    }
}

// With a progress function, hashFile hands the reports to it on the pool thread.
void TestFileHasher::hashFileUsesProgressFunction()
{
    const QString path = randomFile(dir, QStringLiteral("async-function"), MiB + 9);
    FileHasher hasher;
    QSignalSpy progressSignal(&hasher, &FileHasher::progressUpdated);
    QSignalSpy completed(&hasher, &FileHasher::hashCompleted);
    QVERIFY(completed.isValid());
    QList<Report> reports;
    QMutex mutex;
    hasher.hashFile(path, [&](qint64 done, qint64 total) {
        QMutexLocker locker(&mutex);
        reports.append({done, total});
    });
    QTRY_COMPARE(completed.count(), 1);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(completed.at(0).at(0).toString(), sha256sumOf(path));
    QCOMPARE(reports, (QList<Report>{{MiB, MiB + 9}, {MiB + 9, MiB + 9}}));
    QCOMPARE(progressSignal.count(), 0);
}

// One read of the source gives both the copy and the digest of the very
// bytes written; a failure on either side or a stop gives no digest.
void TestFileHasher::copyWithHash_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("fault"); // none, read, write, stop
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << qint64(0) << "none" << "";
    QTest::newRow("one byte over a chunk") << MiB + 1 << "none" << "";
    QTest::newRow("three chunks and a bit") << 3 * MiB + 4099 << "none" << "";
    QTest::newRow("source not readable") << MiB << "read" << "reading failed: Bad file descriptor";
    QTest::newRow("copy not writable") << MiB << "write" << "writing the copy failed: Bad file descriptor";
    QTest::newRow("stopped after the first chunk") << 2 * MiB << "stop" << "stopped on request";
}

void TestFileHasher::copyWithHash()
{
    QFETCH(qint64, size);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    const QString source = randomFile(dir, QStringLiteral("copy-source-%1").arg(size), size);
    const QString target = dir.filePath(QStringLiteral("copy-target-%1-%2").arg(size).arg(fault));
    const int from = ::open(QFile::encodeName(source).constData(), fault == "read" ? O_WRONLY : O_RDONLY);
    const int to = ::open(QFile::encodeName(target).constData(),
                          fault == "write" ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(from >= 0 && to >= 0);
    QList<Report> reports;
    QString why;
    const QString digest = FileHasher::copyWithHash(
        from, to, size, [&](qint64 done, qint64 total) { reports << Report(done, total); },
        [&] { return fault == "stop" && !reports.isEmpty(); }, &why);
    ::close(from);
    ::close(to);
    QCOMPARE(why, error);
    if (!error.isEmpty()) {
        QCOMPARE(digest, QString());
        return;
    }
    QCOMPARE(digest, sha256sumOf(source));
    QCOMPARE(sha256sumOf(target), digest);
    QCOMPARE(reports.size(), int((size + MiB - 1) / MiB));
    if (size > 0)
        QCOMPARE(reports.last(), Report(size, size));
}

QTEST_GUILESS_MAIN(TestFileHasher)
#include "tst_filehasher.moc"
