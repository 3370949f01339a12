#pragma once

#include <QString>
#include <QStringList>

namespace macsim {

// The first option that a Mac's rsync would refuse, or an empty string. A Mac
// has rsync 2.6.9 or, from macOS 15.4, openrsync; only the options both accept
// pass: archive mode and its parts, checksum, dry run, verbose,
// --ignore-existing, --progress, and what keeps a Mac's metadata: -E
// (--extended-attributes: extended attributes and resource forks), -H
// (--hard-links) and -S (--sparse).
QString refusedRsyncOption(const QStringList &arguments);

// The arguments as the host's rsync takes them: the Mac's -E (extended
// attributes; on other hosts -E is --executability) becomes -X, and
// --extended-attributes becomes --xattrs. Names after "--" and paths stay.
QStringList hostRsyncArguments(const QStringList &arguments);

// Runs the machine's rsync: refuses what a Mac would, otherwise hands the
// arguments to the host's rsync. Three knobs of the machine change it: a
// number of seconds in .macsim/rsync-delay (a disk slow to start), a rate in
// .macsim/rsync-kib-per-second (a slow disk) and an exit code in
// .macsim/rsync-fault (the copy ends with that error). A fourth,
// .macsim/deny-read (a volume's name or mount path), makes a copy from that
// volume fail as a Mac's does for an app not allowed to read removable
// volumes: "Operation not permitted" and exit code 23, nothing copied.
int runRsync(const QStringList &arguments);

// What a Mac's rsync prints on its error channel when the system denies it
// the read of volume (a mount path), for the arguments given: a line for each
// source on that volume, in the form of the machine's rsync (2.6.9 before
// macOS 15, openrsync from then on); empty when no source is on it.
QString deniedReadError(const QStringList &arguments, const QString &volume, int macos);

} // namespace macsim
