#pragma once

// The update's first step when no drive can be used: what a look at the
// disks found, and what the operator reads then. A front end that can wait
// for the drive offers to look again; one that cannot ends the run.

#include "core/disk/drive_gate.h"

#include <QString>

namespace drive_search {

enum class Finding {
    Usable,    // the gate found the drive, with a whole-disk node
    NoVolumes, // the Mac lists no mounted volume at all
    NoDrive,   // no TAVIK drive is connected, or none that can be identified
    Refused,   // the gate refused what is connected
};
// volumesListed: whether the Mac lists any mounted volume (the gate is not
// asked when it lists none; its verdict is then ignored).
Finding classify(bool volumesListed, const drive_gate::Verdict &verdict);

struct Message
{
    const char *titleKey = nullptr; // a window_titles key
    bool warning = true;
    QString text;    // the cause and the next step
    QString summary; // for the log and the run's result
};
// lookAgain: the operator can look again (the window) rather than start anew.
Message message(Finding finding, const QString &reason, bool lookAgain);

} // namespace drive_search
