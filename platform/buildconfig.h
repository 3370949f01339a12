#pragma once

#include <QString>

namespace build_config {

// Root address of the release server (scheme and host, no trailing slash).
QString releaseServerRoot();
// Address of the product manual page.
QString manualPageAddress();

} // namespace build_config
