#include "tools/update/cli_options.h"

#include <QRegularExpression>

namespace update_cli {

Options parse(const QStringList &arguments)
{
    Options options;
    auto fail = [&options](const QString &why) {
        if (options.error.isEmpty())
            options.error = why;
    };
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        auto value = [&](QString *into) {
            if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QLatin1String("--")))
                fail(argument + QStringLiteral(" needs a value"));
            else
                *into = arguments.at(++i);
        };
        if (argument == QLatin1String("--online"))
            options.online = true;
        else if (argument == QLatin1String("--offline"))
            value(&options.image), options.offline = true;
        else if (argument == QLatin1String("--testing"))
            options.testing = true;
        else if (argument == QLatin1String("--yes"))
            options.yes = true;
        else if (argument == QLatin1String("--drive"))
            value(&options.drive);
        else if (argument == QLatin1String("--accept-unverified-image"))
            options.acceptUnverified = true;
        else if (argument == QLatin1String("--allow-downgrade"))
            options.allowDowngrade = true;
        else if (argument == QLatin1String("--json"))
            options.json = true;
        else if (argument == QLatin1String("--station"))
            options.station = true;
        else if (argument == QLatin1String("--restore"))
            value(&options.restore);
        else if (argument == QLatin1String("--poll-ms")) {
            QString text;
            value(&text);
            bool ok = false;
            const int ms = text.toInt(&ok);
            if (!text.isEmpty() && (!ok || ms < 100 || ms > 60000))
                fail(QStringLiteral("--poll-ms takes 100 to 60000 milliseconds, not ") + text);
            else if (ok)
                options.pollMs = ms;
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            options.help = true;
        else
            fail(QStringLiteral("unknown argument: ") + argument);
    }
    if (options.help)
        return options;
    static const QRegularExpression diskName(QStringLiteral("^disk[0-9]+$"));
    if (!options.restore.isEmpty() || arguments.contains(QStringLiteral("--restore"))) {
        if (options.online || options.offline || options.testing || options.station || options.acceptUnverified
            || options.allowDowngrade)
            fail(QStringLiteral("--restore FOLDER puts a kept backup back; it goes with --drive, --yes and --json only"));
        if (options.drive.isEmpty())
            fail(QStringLiteral("--restore needs --drive diskN naming the drive to put the backup onto"));
        else if (!diskName.match(options.drive).hasMatch())
            fail(QStringLiteral("--drive takes a disk name such as disk4, not ") + options.drive);
        return options;
    }
    if (options.online == options.offline)
        fail(QStringLiteral("give either --online or --offline IMAGE"));
    if (options.testing && !options.online)
        fail(QStringLiteral("--testing goes with --online"));
    if (!options.drive.isEmpty() && !diskName.match(options.drive).hasMatch())
        fail(QStringLiteral("--drive takes a disk name such as disk4, not ") + options.drive);
    if (options.station) {
        if (!options.yes)
            fail(QStringLiteral("a station runs unattended: it needs --yes"));
        if (!options.drive.isEmpty())
            fail(QStringLiteral("a station updates each drive the gate accepts: --drive does not go with --station"));
    } else if (options.yes && options.drive.isEmpty()) {
        fail(QStringLiteral("--yes needs --drive diskN naming the disk to erase"));
    }
    if (options.acceptUnverified && !options.yes)
        fail(QStringLiteral("--accept-unverified-image goes with --yes"));
    return options;
}

QString helpText()
{
    return QStringLiteral(
        "Usage: tavik-update --online [--testing] | --offline IMAGE  [options]\n"
        "       tavik-update --station --yes --online [--testing] | --offline IMAGE  [options]\n"
        "       tavik-update --restore FOLDER --drive diskN [--yes] [--json]\n"
        "\n"
        "Updates the TAVIK field drive the drive gate finds, with the release from the\n"
        "release server (--online) or from a disk image file (--offline IMAGE). The\n"
        "drive's data is backed up first and put back after the installer.\n"
        "\n"
        "  --yes                     do not ask on the terminal; only with --drive\n"
        "  --drive diskN             the disk --yes agrees to erase; refused (nothing\n"
        "                            written) unless it is the disk the gate found\n"
        "  --accept-unverified-image with --yes: use an image whose origin cannot be\n"
        "                            checked against a signed release list\n"
        "  --allow-downgrade         install the image's release even when it is older\n"
        "                            than the drive's; without it an older release is\n"
        "                            refused (status 10), nothing written\n"
        "  --json                    one JSON event per line instead of text\n"
        "  --station                 get and check the image once, then update each\n"
        "                            drive plugged in, one after another, until\n"
        "                            SIGINT or SIGTERM (between drives)\n"
        "  --poll-ms N               how often a station looks for a drive (1000)\n"
        "  --restore FOLDER          put a backup the updater kept (TAVIK_IMAGER_BACKUP/VOQ\n"
        "                            or VOQ-...) back onto the drive --drive names, after\n"
        "                            the drive checks and your confirmation; the backup\n"
        "                            is removed only once verified on the drive\n"
        "\n"
        "Exit status:\n"
        "   0  updated (a station: it was stopped and every drive was updated);\n"
        "      with --restore: the backup is back on the drive\n"
        "  10  refused or stopped before anything was written to the drive\n"
        "  20  the update failed; the data is on the drive\n"
        "  30  the update failed; the data is kept in the backup folder\n"
        "  64  usage error\n"
        "A station ends with the worst status of its drives.\n");
}

} // namespace update_cli
