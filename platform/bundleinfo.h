#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The application bundle's Info dictionary. Values are read from
// Contents/Info.plist next to the executable's Contents/MacOS folder; a
// missing file or key gives an empty string.
namespace bundle_info {

// Path of the Info.plist that belongs to the running executable.
QString infoPlistPath();
// The string value of a top-level key of an XML property list, or an empty
// string when the file cannot be read, is not a property list or lacks the key.
QString readInfoValue(const QString &plistPath, const QString &key);
// The string value of a top-level key in the text of an XML property list;
// none when the text is not a well-formed property list or lacks the key.
std::optional<QString> plistStringValue(const QByteArray &xml, const QString &key);

} // namespace bundle_info

QString get_bundle_name();
QString get_bundle_short_version();
QString get_bundle_notice();
// "name - version - notice".
QString get_application_title();
QString make_application_title(const QString &name, const QString &version, const QString &notice);
