// The release manifest and the download item: whatever the manifest holds,
// an item made from it either splits into its three fields with a usable
// local file name, or the run is refused; a list the validator takes is
// strict JSON whose entries each give a usable file name, a 64-digit digest
// and a size, and the item made from it names the same; a redirect never
// steps from HTTPS down to plain HTTP.
#include "core/download/download_item.h"
#include "core/download/manifest_validator.h"
#include "fuzz_support.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), int(size));
    for (const bool testing : {false, true}) {
        const QString item = download_item::from_manifest(
            json, testing,
            QLatin1String(testing ? download_item::kTestingChannel : download_item::kReleaseChannel));
        const std::optional<download_item::Fields> fields = download_item::split(item);
        if (!fields)
            continue;
        const QString name = fields->fileName;
        FUZZ_CHECK(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."), item);
        FUZZ_CHECK(!name.contains(QLatin1Char('/')), item);
    }
    const manifest_validator::Checked checked = manifest_validator::validate(json);
    FUZZ_CHECK(checked.manifest.has_value() == checked.problem.isEmpty(), checked.problem);
    if (checked.manifest) {
        FUZZ_CHECK(manifest_validator::strict_json_problem(json).isEmpty(), QString::fromUtf8(json));
        FUZZ_CHECK(QJsonDocument::fromJson(json).isObject(), QString::fromUtf8(json));
        for (const bool testing : {false, true}) {
            const auto channel = testing ? manifest_validator::Channel::Testing : manifest_validator::Channel::Stable;
            const manifest_validator::Entry *entry = checked.manifest->entry(channel);
            if (!entry)
                continue;
            FUZZ_CHECK(download_item::usable_file_name(entry->fileName),
                       entry->fileName);
            FUZZ_CHECK(entry->digest.size() == 64 && entry->size >= 1, entry->digest);
            const std::optional<download_item::Fields> fields = download_item::split(download_item::from_manifest(
                json, testing, manifest_validator::channel_key(channel)));
            FUZZ_CHECK(fields && fields->fileName == entry->fileName && fields->size == entry->size
                           && fields->digest.toLower() == entry->digest,
                       QString::fromUtf8(json));
        }
    }
    // The raw input as an item, and as a redirect target from an HTTPS address.
    const QString text = fuzz_support::text(data, size);
    if (const std::optional<download_item::Fields> fields = download_item::split(text)) {
        FUZZ_CHECK(!fields->fileName.isEmpty() && fields->fileName != QLatin1String("..")
                       && fields->fileName != QLatin1String("."),
                   text);
    }
    QString refusal;
    const QUrl next = download_item::follow_redirect(QUrl(QStringLiteral("https://releases.example/downloads.json")),
                                                     QUrl(text), 0, &refusal);
    FUZZ_CHECK(next.isEmpty() || next.scheme() == QLatin1String("https"), next.toString());
    download_item::local_file_name(text);
    return 0;
}
