#pragma once

// The newest release list this Mac has used, per channel, so that an older
// list, however genuinely signed, is never used again. The record is a small
// file in the download cache folder (private to the operator), written whole
// or not at all; a record that cannot be read refuses every list until it is
// put right.

#include "core/download/manifest_validator.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

namespace manifest_freshness {

// Name of the record in the download cache folder.
inline constexpr char kStoreName[] = "newest-release-lists.json";
// Largest record read.
inline constexpr qint64 kStoreLimit = 4096;

// Highest sequence used, by channel name ("stable", "testing").
using Store = QMap<QString, qint64>;

// The record's path in the download cache folder.
QString store_path();

// The record's content read back; none, with why, when it is not one this
// updater wrote (strict JSON object of channel names and whole numbers).
std::optional<Store> parse_store(const QByteArray &text, QString *why);
QByteArray store_text(const Store &store);

// The record at path: empty when there is none yet; none, with the operator's
// message, when something else or something unreadable is there.
std::optional<Store> read_store(const QString &path, QString *why);
// Writes the record whole (a new file renamed over the old one), owner-only.
bool write_store(const QString &path, const Store &store, QString *why);

struct Admitted
{
    std::optional<manifest_validator::Manifest> manifest;
    QString problem; // why the list is not used, for the operator and the log
};

// A release list about to be used for channel at time now: checked by the
// validator, refused when expired, without an entry for the channel or older
// than the record at storePath says; a list admitted with a higher sequence
// than the record's is recorded as the newest for the channel.
Admitted admit(const QByteArray &json, manifest_validator::Channel channel, const QDateTime &now,
               const QString &storePath);

// What the operator reads when the record is unusable.
QString damaged_store_message(const QString &path, const QString &why);

} // namespace manifest_freshness
