#pragma once

#include <QString>

// The download cache lives in a shared, world-writable folder. An image there
// is checked against its digest and then attached, so nobody but the operator
// may be able to change it in between: the cache folder is used only when it
// is a real folder (not a link) owned by this user and writable by no one else.
namespace cache_folder {

// Creates the folder (owner-only) when it is missing and checks it. Returns
// an empty string when it is safe to use, otherwise the operator's message.
QString make_private(const QString &path);

// Checks an existing folder without creating it; same answer as make_private.
QString check_private(const QString &path);

} // namespace cache_folder
