// tavik-publish: the release publisher's tool.
//   tavik-publish keygen PRIVATE.pem        makes a key pair; writes the private
//                                           key (mode 600) and prints the public
//                                           key to build the updater with
//   tavik-publish describe IMAGE            prints the "size" and "hash-sha256"
//                                           of an image for its manifest entry
//   tavik-publish sign PRIVATE.pem MANIFEST [--sequence N] [--valid-days D]
//                      [--channel stable|testing] [--notes FILE|TEXT] ...
//                                           writes the list's freshness (its
//                                           sequence, until when it holds, each
//                                           entry's channel) and the notes of the
//                                           channel named before them into
//                                           MANIFEST, then writes MANIFEST.sig
//   tavik-publish verify PUBLIC MANIFEST [--channel stable|testing]
//                                           checks MANIFEST.sig and the list as
//                                           the updater does; PUBLIC is the key's
//                                           64 hex digits or a file of them
// Exit status 0 on success, 1 on a failed check or a bad input, 2 on misuse.

#include "core/download/manifest_signature.h"
#include "core/download/manifest_validator.h"
#include "tools/publish/publish_keys.h"
#include "tools/publish/publish_manifest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <optional>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

int fail(const QString &message)
{
    err() << "tavik-publish: " << message << Qt::endl;
    return 1;
}

bool readFile(const QString &path, QByteArray *content, qint64 limit = -1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || (limit >= 0 && file.size() > limit))
        return false;
    *content = file.readAll();
    return true;
}

bool writeFile(const QString &path, const QByteArray &content, QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(permissions))
        return false;
    file.write(content);
    return file.commit();
}

int keygen(const QString &privatePath)
{
    if (QFileInfo::exists(privatePath))
        return fail(privatePath + " exists already; a key is never overwritten");
    const publish_keys::KeyPair pair = publish_keys::make_key_pair();
    if (pair.privatePem.isEmpty() || pair.publicHex.isEmpty())
        return fail("the key pair could not be made");
    if (!writeFile(privatePath, pair.privatePem, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return fail("cannot write " + privatePath);
    out() << pair.publicHex << Qt::endl;
    return 0;
}

int describe(const QString &imagePath)
{
    QFile file(imagePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail("cannot read " + imagePath);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return fail("cannot read " + imagePath);
    out() << "\"size\": " << file.size() << ",\n\"hash-sha256\": \"" << hash.result().toHex() << "\"" << Qt::endl;
    return 0;
}

struct SignOptions
{
    publish_manifest::Stamp stamp;
    std::optional<manifest_validator::Channel> channel; // of verify
    QString error;
};

// The options after the paths: --sequence N, --valid-days D, --channel C and
// --notes FILE|TEXT (for the channel named last before it, stable when none).
SignOptions readOptions(const QStringList &args, bool signing)
{
    SignOptions options;
    manifest_validator::Channel channel = manifest_validator::Channel::Stable;
    for (int i = 0; i < args.size() && options.error.isEmpty(); ++i) {
        const QString &name = args.at(i);
        if (i + 1 >= args.size()) {
            options.error = name + QStringLiteral(" needs a value");
            break;
        }
        const QString value = args.at(++i);
        bool ok = false;
        if (name == QLatin1String("--channel")) {
            const std::optional<manifest_validator::Channel> named = manifest_validator::channel_of_name(value);
            if (!named)
                options.error = QStringLiteral("--channel takes stable or testing, not ") + value;
            else
                channel = *named, options.channel = *named;
        } else if (signing && name == QLatin1String("--sequence")) {
            const qint64 sequence = value.toLongLong(&ok);
            if (!ok || sequence < 1 || sequence > 9007199254740992LL)
                options.error = QStringLiteral("--sequence takes a whole number from 1, not ") + value;
            else
                options.stamp.sequence = sequence;
        } else if (signing && name == QLatin1String("--valid-days")) {
            const int days = value.toInt(&ok);
            if (!ok || days < 1 || days > 3660)
                options.error = QStringLiteral("--valid-days takes 1 to 3660 days, not ") + value;
            else
                options.stamp.validDays = days;
        } else if (signing && name == QLatin1String("--notes")) {
            QString why;
            const std::optional<QString> notes = publish_manifest::notes_from_option(value, &why);
            if (!notes)
                options.error = why;
            else
                options.stamp.notes.insert(channel, *notes);
        } else {
            options.error = QStringLiteral("unknown option: ") + name;
        }
    }
    return options;
}

int sign(const QString &privatePath, const QString &manifestPath, const QStringList &optionArgs)
{
    SignOptions options = readOptions(optionArgs, true);
    if (!options.error.isEmpty())
        return fail(options.error);
    QByteArray key, manifest;
    if (!readFile(privatePath, &key))
        return fail("cannot read the private key " + privatePath);
    if (publish_keys::public_key_of(key).isEmpty())
        return fail(privatePath + " holds no Ed25519 private key");
    if (!readFile(manifestPath, &manifest, manifest_signature::kManifestLimit))
        return fail(QStringLiteral("cannot read %1, or it is larger than %2 bytes")
                        .arg(manifestPath)
                        .arg(manifest_signature::kManifestLimit));
    options.stamp.now = QDateTime::currentDateTimeUtc();
    QString why;
    const std::optional<QByteArray> stamped = publish_manifest::stamp(manifest, options.stamp, &why);
    if (!stamped)
        return fail(QStringLiteral("%1: %2").arg(manifestPath, why));
    if (stamped->size() > manifest_signature::kManifestLimit)
        return fail(QStringLiteral("%1 would be larger than %2 bytes").arg(manifestPath).arg(manifest_signature::kManifestLimit));
    const QByteArray signature = publish_keys::sign(*stamped, key);
    if (signature.isEmpty())
        return fail(privatePath + " holds no Ed25519 private key");
    const QFileDevice::Permissions readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                              | QFileDevice::ReadOther;
    const QString signaturePath = manifestPath + QLatin1String(manifest_signature::kSignatureSuffix);
    if (!writeFile(manifestPath, *stamped, readable))
        return fail("cannot write " + manifestPath);
    if (!writeFile(signaturePath, signature, readable))
        return fail("cannot write " + signaturePath);
    const manifest_validator::Manifest written = *manifest_validator::validate(*stamped).manifest;
    out() << signaturePath << Qt::endl;
    out() << "sequence " << written.sequence << ", valid until " << manifest_validator::utc_text(written.validUntil)
          << Qt::endl;
    return 0;
}

int verify(const QString &publicKey, const QString &manifestPath, const QStringList &optionArgs)
{
    const SignOptions options = readOptions(optionArgs, false);
    if (!options.error.isEmpty())
        return fail(options.error);
    QByteArray key = publicKey.toLatin1();
    if (manifest_signature::public_key_bytes(key).isEmpty() && !readFile(publicKey, &key, 4096))
        return fail(publicKey + " is neither a public key nor a readable file holding one");
    QByteArray manifest, signature;
    if (!readFile(manifestPath, &manifest, manifest_signature::kManifestLimit))
        return fail(QStringLiteral("cannot read %1, or it is larger than %2 bytes")
                        .arg(manifestPath)
                        .arg(manifest_signature::kManifestLimit));
    readFile(manifestPath + QLatin1String(manifest_signature::kSignatureSuffix), &signature,
             manifest_signature::kSignatureLimit);
    const QString problem = manifest_signature::problem(manifest, signature, key);
    if (!problem.isEmpty())
        return fail(QStringLiteral("%1: %2").arg(QLatin1String(manifest_signature::kNotVerified), problem));
    // The same reader and the same checks as the updater's; only the record
    // of lists a Mac has used is the updater's own.
    const manifest_validator::Checked checked = manifest_validator::validate(manifest);
    if (!checked.manifest)
        return fail(QStringLiteral("the updater refuses %1: %2").arg(manifestPath, checked.problem));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList releases;
    for (const manifest_validator::Channel channel : {manifest_validator::Channel::Stable, manifest_validator::Channel::Testing}) {
        const manifest_validator::Entry *entry = checked.manifest->entry(channel);
        if ((!entry && options.channel != channel) || (options.channel && options.channel != channel))
            continue;
        const QString stale = manifest_validator::freshness_problem(*checked.manifest, channel, now, std::nullopt);
        if (!stale.isEmpty())
            return fail(QStringLiteral("the updater refuses %1 for the %2 channel: %3")
                            .arg(manifestPath, manifest_validator::channel_name(channel), stale));
        releases << QStringLiteral("%1 %2").arg(manifest_validator::channel_name(channel), entry->version);
    }
    out() << "verified: " << manifestPath << " (sequence " << checked.manifest->sequence << ", valid until "
          << manifest_validator::utc_text(checked.manifest->validUntil) << "; " << releases.join(QStringLiteral(", "))
          << ")" << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("keygen") && args.size() == 2)
        return keygen(args.at(1));
    if (command == QLatin1String("describe") && args.size() == 2)
        return describe(args.at(1));
    if (command == QLatin1String("sign") && args.size() >= 3)
        return sign(args.at(1), args.at(2), args.mid(3));
    if (command == QLatin1String("verify") && args.size() >= 3)
        return verify(args.at(1), args.at(2), args.mid(3));
    err() << "usage: tavik-publish keygen PRIVATE.pem\n"
             "       tavik-publish describe IMAGE\n"
             "       tavik-publish sign PRIVATE.pem MANIFEST [--sequence N] [--valid-days D]\n"
             "                          [--channel stable|testing] [--notes FILE|TEXT] ...\n"
             "       tavik-publish verify PUBLIC-KEY|FILE MANIFEST [--channel stable|testing]"
          << Qt::endl;
    return 2;
}
