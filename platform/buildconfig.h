#pragma once

#include <QByteArray>
#include <QString>

namespace build_config {

// Root address of the release server (scheme and host, no trailing slash).
QString releaseServerRoot();
// Address of the product manual page.
QString manualPageAddress();
// The release publisher's Ed25519 public key, 64 hexadecimal digits; empty in
// a build made without one, which verifies no release.
QByteArray publisherKey();
// The log line every run of a build without a publisher key writes.
QString unverifiedBuildNotice();

} // namespace build_config
