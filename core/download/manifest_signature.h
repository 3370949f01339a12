#pragma once

#include <QByteArray>
#include <QString>

// The release manifest is signed by its publisher: a detached Ed25519
// signature over the manifest's exact bytes, published beside it as
// "<manifest>.sig". The updater checks it before it reads a single field.
namespace manifest_signature {

// Name suffix of the detached signature.
inline constexpr char kSignatureSuffix[] = ".sig";
// Largest manifest the updater reads; anything longer is refused unread.
inline constexpr qint64 kManifestLimit = 1048576;
// Largest signature file accepted (a signature is 64 bytes, or 88 in base64).
inline constexpr qint64 kSignatureLimit = 4096;
// What the operator reads when a release cannot be verified.
inline constexpr char kNotVerified[] = "The release could not be verified";

// The 64 signature bytes of a signature file's content: either the raw bytes
// or their base64 text, on one line or broken into several (white space
// inside is ignored). Empty when it is neither.
QByteArray signature_bytes(const QByteArray &fileContent);

// The 32 key bytes of a public key written as 64 hexadecimal digits (white
// space around it ignored). Empty when it is not one.
QByteArray public_key_bytes(const QByteArray &hexText);

// Empty when signature is the publisher's signature of exactly these
// manifest bytes under publicKeyHex; otherwise why not, for the log and the
// operator ("no signature", "the signature does not match", ...).
QString problem(const QByteArray &manifest, const QByteArray &signatureFile, const QByteArray &publicKeyHex);

} // namespace manifest_signature
