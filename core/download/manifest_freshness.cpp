#include "core/download/manifest_freshness.h"

#include "core/download/cache_folder.h"
#include "platform/hostpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace manifest_freshness {

QString store_path()
{
    return host_paths::downloadCacheFolder() + QLatin1String(kStoreName);
}

std::optional<Store> parse_store(const QByteArray &text, QString *why)
{
    const QString problem = manifest_validator::strict_json_problem(text);
    if (!problem.isEmpty()) {
        *why = problem;
        return std::nullopt;
    }
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    Store store;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const double number = it.value().toDouble(-1);
        if (!manifest_validator::channel_of_name(it.key()) || !it.value().isDouble() || number < 1
            || number > 9007199254740992.0 || std::floor(number) != number) {
            *why = QStringLiteral("it holds \"%1\", which is not a channel with a sequence").arg(it.key());
            return std::nullopt;
        }
        store.insert(it.key(), qint64(number));
    }
    return store;
}

QByteArray store_text(const Store &store)
{
    QJsonObject object;
    for (auto it = store.constBegin(); it != store.constEnd(); ++it)
        object.insert(it.key(), double(it.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Store> read_store(const QString &path, QString *why)
{
    // A record in a folder others may write to could be anyone's.
    const QString folder = QFileInfo(path).absolutePath() + QLatin1Char('/');
    if (!QFileInfo(folder).exists() && !QFileInfo(folder).isSymLink())
        return Store();
    const QString folderProblem = cache_folder::check_private(folder);
    if (!folderProblem.isEmpty()) {
        *why = folderProblem;
        return std::nullopt;
    }
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return Store();
    if (info.isSymLink() || !info.isFile()) {
        *why = QStringLiteral("it is not a plain file");
        return std::nullopt;
    }
    if (info.size() > kStoreLimit) {
        *why = QStringLiteral("it is larger than %1 bytes").arg(kStoreLimit);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return std::nullopt;
    }
    return parse_store(file.read(kStoreLimit), why);
}

bool write_store(const QString &path, const Store &store, QString *why)
{
    const QString folderProblem = cache_folder::make_private(QFileInfo(path).absolutePath() + QLatin1Char('/'));
    if (!folderProblem.isEmpty()) {
        *why = folderProblem;
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(store_text(store)) < 0 || !file.commit()) {
        *why = file.errorString();
        return false;
    }
    return true;
}

QString damaged_store_message(const QString &path, const QString &why)
{
    return QStringLiteral("the record of the newest release lists this Mac has used, %1, cannot be read (%2), so no "
                          "release list can be checked for its age. Remove that file and try again: the next "
                          "release list used starts the record anew")
        .arg(path, why);
}

Admitted admit(const QByteArray &json, manifest_validator::Channel channel, const QDateTime &now,
               const QString &storePath)
{
    Admitted admitted;
    const manifest_validator::Checked checked = manifest_validator::validate(json);
    if (!checked.manifest) {
        admitted.problem = checked.problem;
        return admitted;
    }
    QString why;
    std::optional<Store> store = read_store(storePath, &why);
    if (!store) {
        admitted.problem = damaged_store_message(storePath, why);
        return admitted;
    }
    const QString name = manifest_validator::channel_name(channel);
    const std::optional<qint64> newest = store->contains(name) ? std::optional<qint64>(store->value(name)) : std::nullopt;
    admitted.problem = manifest_validator::freshness_problem(*checked.manifest, channel, now, newest);
    if (!admitted.problem.isEmpty())
        return admitted;
    if (!newest || checked.manifest->sequence > *newest) {
        store->insert(name, checked.manifest->sequence);
        if (!write_store(storePath, *store, &why)) {
            admitted.problem = QStringLiteral("the newest release list could not be recorded in %1 (%2)")
                                   .arg(storePath, why);
            return admitted;
        }
    }
    admitted.manifest = checked.manifest;
    return admitted;
}

} // namespace manifest_freshness
