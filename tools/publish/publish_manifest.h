#pragma once

// The publisher's side of a release list's freshness: the fields the updater
// refuses a list without, written into the list before it is signed. Used by
// the publisher's tool and by the simulated release server.

#include "core/download/manifest_validator.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

namespace publish_manifest {

// Days a release list holds when the publisher names none.
inline constexpr int kDefaultValidDays = 30;

struct Stamp
{
    // The publication's sequence; none: one more than the list carries, or 1.
    std::optional<qint64> sequence;
    // Days from now the list holds; none: keep the list's "valid_until", or
    // kDefaultValidDays when it has none. Below 1 only for the simulator's
    // expired lists.
    std::optional<int> validDays;
    QDateTime now; // UTC
    // "notes" per channel; a channel not named keeps the notes it has.
    QMap<manifest_validator::Channel, QString> notes;
};

// The list with "sequence", "valid_until" and each entry's "channel" (as its
// key says) and notes written, laid out as JSON with its keys sorted. None,
// with why, when the list is not one strict JSON object, or the result is
// not a list the updater would take (manifest_validator::validate).
std::optional<QByteArray> stamp(const QByteArray &json, const Stamp &stamp, QString *why);

// The release notes an option gives: the content of a file of that name when
// there is one (UTF-8, at most manifest_validator::kNotesLimit characters),
// else the text itself. None, with why, when a file is unreadable or too long.
std::optional<QString> notes_from_option(const QString &value, QString *why);

} // namespace publish_manifest
