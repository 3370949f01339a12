#pragma once

// Text of the Mac's disk tools, laid out as a real Mac prints it.

#include "sim/machine.h"

namespace macsim {

// "466Gi", "6.0Gi", "0Bi": df -h sizes (powers of 1024).
QString dfHumanSize(qint64 bytes);
// "209.7 MB": diskutil sizes (powers of 1000).
QString diskutilDecimalSize(qint64 bytes);

QString formatMount(const Machine &m);
QString formatDf(const Machine &m);
// id is a whole disk, a partition or a volume device.
QString formatDiskutilInfo(Machine &m, const QString &id);
// id is an APFS container; moreFollow when further containers are listed
// after it (its lines then carry a leading "|").
QString formatApfsContainer(Machine &m, const QString &id, bool moreFollow = false);
// One row of hdiutil's device table: device padded to 20, a tab, the content
// hint padded to 31, a tab, then the mount point (empty when not mounted).
QString attachTableRow(const QString &device, const QString &hint, const QString &mountPoint);
// The chatter hdiutil attach -verbose prints before its table.
QString attachVerbosePrelude();
// Chatter some hdiutil versions print with -verbose after the table.
QString attachVerboseTrailer();

} // namespace macsim
