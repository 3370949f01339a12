#pragma once

// The drive the operator confirmed, as a value: what the drive gate said of
// it at the moment of the confirmation. Every later use of the drive compares
// the drive connected then with this one by identity (DriveTracking), never
// by its disk number or mount path, which a Mac gives the next drive too.

#include "core/disk/drive_gate.h"

class ConfirmedDrive
{
public:
    // No drive confirmed.
    ConfirmedDrive() = default;
    explicit ConfirmedDrive(const drive_gate::FieldDrive &drive)
        : confirmed(drive)
        , valid(true)
    {
    }

    bool isValid() const { return valid; }
    const drive_gate::FieldDrive &drive() const { return confirmed; }
    const drive_gate::DriveIdentity &identity() const { return confirmed.identity; }
    // The drive as a person knows it (drive_gate::FieldDrive::describe).
    QString describe() const { return confirmed.describe(); }

private:
    drive_gate::FieldDrive confirmed;
    bool valid = false;
};
