#include "core/download/manifest_signature.h"

#include <openssl/evp.h>

#include <memory>

namespace manifest_signature {

namespace {
const int kSignatureSize = 64;
const int kKeySize = 32;
} // namespace

QByteArray signature_bytes(const QByteArray &fileContent)
{
    if (fileContent.size() == kSignatureSize)
        return fileContent;
    // base64 as a tool writes it: in lines (76 characters each by default),
    // which are joined first.
    QByteArray text;
    for (const char c : fileContent) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            text += c;
    }
    if (text.isEmpty() || text.size() > 2 * kSignatureSize)
        return QByteArray();
    for (const char c : text) {
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/' || c == '=';
        if (!base64)
            return QByteArray();
    }
    const QByteArray raw = QByteArray::fromBase64(text);
    return raw.size() == kSignatureSize ? raw : QByteArray();
}

QByteArray public_key_bytes(const QByteArray &hexText)
{
    const QByteArray text = hexText.trimmed();
    if (text.size() != 2 * kKeySize)
        return QByteArray();
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return QByteArray();
    }
    return QByteArray::fromHex(text);
}

QString problem(const QByteArray &manifest, const QByteArray &signatureFile, const QByteArray &publicKeyHex)
{
    const QByteArray key = public_key_bytes(publicKeyHex);
    if (key.isEmpty())
        return QStringLiteral("this updater holds no usable publisher key");
    if (signatureFile.isEmpty())
        return QStringLiteral("the release server sent no signature");
    const QByteArray signature = signature_bytes(signatureFile);
    if (signature.isEmpty())
        return QStringLiteral("the signature is malformed");
    if (manifest.size() > kManifestLimit)
        return QStringLiteral("the release list is larger than %1 bytes").arg(kManifestLimit);

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                                    size_t(key.size())),
        &EVP_PKEY_free);
    if (!pkey)
        return QStringLiteral("this updater holds no usable publisher key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return QStringLiteral("the signature could not be checked");
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                         size_t(signature.size()),
                                         reinterpret_cast<const unsigned char *>(manifest.constData()),
                                         size_t(manifest.size()));
    if (verdict != 1)
        return QStringLiteral("the signature does not match the release list");
    return QString();
}

} // namespace manifest_signature
