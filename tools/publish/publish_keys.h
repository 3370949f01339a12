#pragma once

#include <QByteArray>
#include <QString>

// The publisher's side of release signing: an Ed25519 key pair (private key
// as a PKCS#8 PEM file, public key as 64 hexadecimal digits) and detached
// signatures (base64 text on one line) over a manifest's exact bytes. Used by
// the publisher's tool and by the simulated release server.
namespace publish_keys {

struct KeyPair
{
    QByteArray privatePem;
    QByteArray publicHex;
};

// A new key pair; empty members when the key could not be made.
KeyPair make_key_pair();

// The public key (hex) that belongs to a private key; empty when the PEM text
// holds no Ed25519 private key.
QByteArray public_key_of(const QByteArray &privatePem);

// The signature file's content for data (base64 of the 64 signature bytes and
// a line break); empty when the key is unusable.
QByteArray sign(const QByteArray &data, const QByteArray &privatePem);

} // namespace publish_keys
