// tavik-publish: the release publisher's tool.
//   tavik-publish keygen PRIVATE.pem        makes a key pair; writes the private
//                                           key (mode 600) and prints the public
//                                           key to build the updater with
//   tavik-publish describe IMAGE            prints the "size" and "hash-sha256"
//                                           of an image for its manifest entry
//   tavik-publish sign PRIVATE.pem MANIFEST writes MANIFEST.sig
//   tavik-publish verify PUBLIC MANIFEST    checks MANIFEST.sig; PUBLIC is the
//                                           key's 64 hex digits or a file of them
// Exit status 0 on success, 1 on a failed check or a bad input, 2 on misuse.

#include "core/download/manifest_signature.h"
#include "tools/publish/publish_keys.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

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

int sign(const QString &privatePath, const QString &manifestPath)
{
    QByteArray key, manifest;
    if (!readFile(privatePath, &key))
        return fail("cannot read the private key " + privatePath);
    if (!readFile(manifestPath, &manifest, manifest_signature::kManifestLimit))
        return fail(QStringLiteral("cannot read %1, or it is larger than %2 bytes")
                        .arg(manifestPath)
                        .arg(manifest_signature::kManifestLimit));
    const QByteArray signature = publish_keys::sign(manifest, key);
    if (signature.isEmpty())
        return fail(privatePath + " holds no Ed25519 private key");
    const QString signaturePath = manifestPath + QLatin1String(manifest_signature::kSignatureSuffix);
    if (!writeFile(signaturePath, signature, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                 | QFileDevice::ReadOther))
        return fail("cannot write " + signaturePath);
    out() << signaturePath << Qt::endl;
    return 0;
}

int verify(const QString &publicKey, const QString &manifestPath)
{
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
    out() << "verified: " << manifestPath << Qt::endl;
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
    if (command == QLatin1String("sign") && args.size() == 3)
        return sign(args.at(1), args.at(2));
    if (command == QLatin1String("verify") && args.size() == 3)
        return verify(args.at(1), args.at(2));
    err() << "usage: tavik-publish keygen PRIVATE.pem\n"
             "       tavik-publish describe IMAGE\n"
             "       tavik-publish sign PRIVATE.pem MANIFEST\n"
             "       tavik-publish verify PUBLIC-KEY|FILE MANIFEST"
          << Qt::endl;
    return 2;
}
