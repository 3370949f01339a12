#pragma once

// The one reader of a release list (downloads.json) that anything acts on:
// the updater, online and for an offline image, and the publisher's tool.
// Pure: bytes in, a checked manifest or the reason it is refused out. What
// one refuses, the other refuses, so a publisher never signs a list the
// updater will not use.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace manifest_validator {

enum class Channel { Stable, Testing };

// "stable" or "testing": the value of an entry's "channel".
QString channel_name(Channel channel);
// The entry's key in "updaters-universal": "tavik_imager" or "tavik_imager-dev".
QString channel_key(Channel channel);
std::optional<Channel> channel_of_name(const QString &name);

// Top-level keys of the signed freshness.
inline constexpr char kSequenceKey[] = "sequence";
inline constexpr char kValidUntilKey[] = "valid_until";
// Longest "notes" text an entry may carry, in characters.
inline constexpr int kNotesLimit = 4000;
// Deepest nesting the reader follows.
inline constexpr int kDepthLimit = 32;

struct Entry
{
    Channel channel = Channel::Stable;
    QString url;      // the image's path, appended to the channel's base
    QString fileName; // the local file name ("+" made "_")
    QString digest;   // SHA-256, 64 hexadecimal digits in lower case
    qint64 size = 0;  // bytes
    QString version;  // the release the image brings
    QString notes;    // what is new, as published (may be empty)
};

struct Manifest
{
    qint64 sequence = 0;  // grows with every publication
    QDateTime validUntil; // UTC
    QString baseUrl;
    QString testingBaseUrl;
    std::optional<Entry> stable;
    std::optional<Entry> testing;

    const Entry *entry(Channel channel) const;
    QString base(Channel channel) const;
};

struct Checked
{
    std::optional<Manifest> manifest;
    QString problem; // why it is refused, in words the operator and the publisher read
};

// Empty when json is one strict JSON object: well-formed UTF-8, nothing but
// white space after it, no key twice in any object, nested no deeper than
// kDepthLimit. Otherwise the first fault found, with where it is.
QString strict_json_problem(const QByteArray &json);

// The checked release list: strict JSON, a "sequence" (whole number from 1),
// a "valid_until" ("2027-01-31T00:00:00Z"), and "updaters-universal" with an
// entry for at least one channel; each entry names its "channel" as its key
// does, a "url" with a usable file name, a 64-digit "hash-sha256", a "size"
// in bytes, its "version" and optionally "notes"; each channel with an entry
// has its base address ("base_url", "base_url-dev"). Other keys are ignored.
Checked validate(const QByteArray &json);

// Empty when the checked list may be used for channel at time now (UTC),
// given the highest sequence this Mac has seen for that channel (none: no
// list seen yet); otherwise why not: no entry for the channel, expired, or
// older than one seen before.
QString freshness_problem(const Manifest &manifest, Channel channel, const QDateTime &now,
                          std::optional<qint64> newestSeen);

// "2027-01-31T00:00:00Z" for a time (in UTC, whole seconds).
QString utc_text(const QDateTime &time);

} // namespace manifest_validator
