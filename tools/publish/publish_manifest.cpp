#include "tools/publish/publish_manifest.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace publish_manifest {

std::optional<QByteArray> stamp(const QByteArray &json, const Stamp &stamp, QString *why)
{
    using manifest_validator::Channel;
    // Qt's reader keeps the last of two equal keys: a list with one is
    // refused before anything is rewritten, as the updater refuses it.
    const QString problem = manifest_validator::strict_json_problem(json);
    if (!problem.isEmpty()) {
        *why = QStringLiteral("the release list is refused: ") + problem;
        return std::nullopt;
    }
    QJsonObject manifest = QJsonDocument::fromJson(json).object();
    const QJsonValue carried = manifest.value(QLatin1String(manifest_validator::kSequenceKey));
    const qint64 sequence = stamp.sequence ? *stamp.sequence : (carried.isDouble() ? qint64(carried.toDouble()) + 1 : 1);
    manifest.insert(QLatin1String(manifest_validator::kSequenceKey), double(sequence));
    if (stamp.validDays || !manifest.contains(QLatin1String(manifest_validator::kValidUntilKey))) {
        const int days = stamp.validDays ? *stamp.validDays : kDefaultValidDays;
        const QDateTime until = stamp.now.toUTC().addDays(days);
        manifest.insert(QLatin1String(manifest_validator::kValidUntilKey),
                        manifest_validator::utc_text(QDateTime::fromSecsSinceEpoch(until.toSecsSinceEpoch(), Qt::UTC)));
    }
    QJsonObject channels = manifest.value(QStringLiteral("updaters-universal")).toObject();
    for (const Channel channel : {Channel::Stable, Channel::Testing}) {
        const QString key = manifest_validator::channel_key(channel);
        if (!channels.value(key).isObject()) {
            if (stamp.notes.contains(channel)) {
                *why = QStringLiteral("notes for the %1 channel, but the release list has no \"%2\" entry")
                           .arg(manifest_validator::channel_name(channel), key);
                return std::nullopt;
            }
            continue;
        }
        QJsonObject entry = channels.value(key).toObject();
        entry.insert(QStringLiteral("channel"), manifest_validator::channel_name(channel));
        if (stamp.notes.contains(channel)) {
            if (stamp.notes.value(channel).isEmpty())
                entry.remove(QStringLiteral("notes"));
            else
                entry.insert(QStringLiteral("notes"), stamp.notes.value(channel));
        }
        channels.insert(key, entry);
    }
    if (manifest.contains(QStringLiteral("updaters-universal")))
        manifest.insert(QStringLiteral("updaters-universal"), channels);
    const QByteArray text = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    const manifest_validator::Checked checked = manifest_validator::validate(text);
    if (!checked.manifest) {
        *why = QStringLiteral("the updater would refuse this release list: ") + checked.problem;
        return std::nullopt;
    }
    return text;
}

std::optional<QString> notes_from_option(const QString &value, QString *why)
{
    const QFileInfo info(value);
    if (!info.isFile())
        return value;
    QFile file(value);
    // Four bytes a character at most, and a little more to tell a longer file.
    const qint64 limit = 4 * qint64(manifest_validator::kNotesLimit) + 1;
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit) {
        *why = QStringLiteral("cannot read the notes file %1, or it is larger than %2 bytes").arg(value).arg(limit - 1);
        return std::nullopt;
    }
    const QByteArray bytes = file.read(limit);
    const QString text = QString::fromUtf8(bytes).trimmed();
    if (QString::fromUtf8(bytes).toUtf8() != bytes || text.size() > manifest_validator::kNotesLimit) {
        *why = QStringLiteral("the notes file %1 is not UTF-8 text of at most %2 characters")
                   .arg(value)
                   .arg(manifest_validator::kNotesLimit);
        return std::nullopt;
    }
    return text;
}

} // namespace publish_manifest
