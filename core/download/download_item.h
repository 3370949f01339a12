#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// Pure helpers of the online download: the release manifest, the one-line
// download item, redirects, progress percentages, the answer's encoding and
// the least speed. Text in, value out; nothing here touches files or the network.
namespace download_item {

// Separator of the three fields of a download item.
inline constexpr char kSeparator[] = "===>>";
// Channel keys of the manifest's "updaters-universal" object.
inline constexpr char kReleaseChannel[] = "tavik_imager";
inline constexpr char kTestingChannel[] = "tavik_imager-dev";
// Name of the manifest on the release server and in the cache folder.
inline constexpr char kManifestName[] = "downloads.json";
// Most redirects one transfer follows.
inline constexpr int kMaxRedirects = 10;

struct Fields
{
    QString link;      // image address
    QString fileName;  // local file name in the cache folder
    QString digest;    // expected SHA-256, as published
    qint64 size = -1;  // bytes, as published; -1 when the item names none
};

// The download item of one channel of a manifest, or an empty string when the
// manifest does not yield one. The base comes from "base_url-dev" when testing
// is set, else from "base_url"; the entry is looked up under channelKey and
// must give its "size" in bytes, which becomes the item's fourth field.
QString from_manifest(const QByteArray &json, bool testing, const QString &channelKey);

// The "version" of a manifest's channel entry, or empty when it names none
// (or it is not a short plain text).
QString release_version(const QByteArray &json, const QString &channelKey);
// "Downloading release 5.0.0...", or "Downloading the release..." without a version.
QString downloading_text(const QString &version);

// The local file name for an image path: its last segment, "+" made "_".
QString local_file_name(const QString &urlPath);

// The fields of an item, or nothing when it does not split into three or four
// (the fourth a size in bytes), or its file name is unusable: empty, "." or
// "..", holding "/", a NUL or another control character, or one the release
// list is kept under (names_release_list).
std::optional<Fields> split(const QString &item);

// True for a name the cache folder can hold (see split).
bool usable_file_name(const QString &name);

// True for a name the cache folder keeps the release list under: the list,
// its signature and their partial downloads ("downloads.json..."), in any
// case, as a Mac's file system does not tell them apart. An image may not
// take such a name: its download would replace the list just verified.
bool names_release_list(const QString &name);

// The published size of a manifest entry's "size" value: a whole number of
// bytes; nothing for anything else.
std::optional<qint64> size_value(double value, bool isNumber);

// Manifest address for a release server root.
QString manifest_url(const QString &serverRoot);

// Where a redirect leads: the target resolved against the current address.
// Empty, with a reason, when the redirect must not be followed: a step from
// HTTPS down to plain HTTP, a target that is not an HTTP(S) address, or one
// redirect more than kMaxRedirects (redirectsSoFar counts those already taken).
QUrl follow_redirect(const QUrl &current, const QUrl &target, int redirectsSoFar, QString *refusal);

// Download progress: received / total in percent, rounded up; nothing when
// the total is not known.
std::optional<int> download_percentage(qint64 received, qint64 total);
// Hash progress: done / size in percent, truncated.
int hash_percentage(qint64 done, qint64 size);

// Empty when an answer with these Content-Encoding and Transfer-Encoding
// values carries the file's bytes as they are (no encoding, "identity", or
// only "chunked" framing); otherwise the reason it is refused. Every limit
// applies to the bytes received, so nothing is ever inflated.
QString encoding_problem(const QByteArray &contentEncoding, const QByteArray &transferEncoding);

// The least speed a transfer must keep: bytes per second on average over a
// window of milliseconds.
struct minimum_speed
{
    qint64 bytesPerSecond = 0;
    int windowMs = 0;
};
// "BYTES_PER_SECOND/WINDOW_MS", both whole numbers, the window at least 1 ms
// and at most a day; nothing for anything else (an empty value included).
std::optional<minimum_speed> parse_minimum_speed(const QByteArray &value);

// Range request bookkeeping: the first byte of a "Content-Range: bytes a-b/c"
// value, or nothing when it is not one.
std::optional<qint64> content_range_start(const QByteArray &value);
// True for a validator an If-Range header may carry: a strong entity tag or a
// date. Weak tags ("W/...") never match a range request.
bool usable_validator(const QByteArray &validator);

} // namespace download_item
