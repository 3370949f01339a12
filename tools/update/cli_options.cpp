#include "tools/update/cli_options.h"

#include <QRegularExpression>

#include <functional>

namespace update_cli {

namespace {

// One option of the command line: a switch, or an option that takes a value
// (given as "--opt VALUE" or "--opt=VALUE").
struct Spec
{
    const char *name;
    bool takesValue;
    std::function<void(Options &, const QString &value)> apply;
};

const QList<Spec> &specs()
{
    static const QList<Spec> all{
        {"--online", false, [](Options &o, const QString &) { o.online = true; }},
        {"--offline", true, [](Options &o, const QString &v) { o.image = v, o.offline = true; }},
        {"--testing", false, [](Options &o, const QString &) { o.testing = true; }},
        {"--yes", false, [](Options &o, const QString &) { o.yes = true; }},
        {"--drive", true, [](Options &o, const QString &v) { o.drive = v; }},
        {"--accept-unverified-image", false, [](Options &o, const QString &) { o.acceptUnverified = true; }},
        {"--allow-downgrade", false, [](Options &o, const QString &) { o.allowDowngrade = true; }},
        {"--json", false, [](Options &o, const QString &) { o.json = true; }},
        {"--station", false, [](Options &o, const QString &) { o.station = true; }},
        {"--restore", true, [](Options &o, const QString &v) { o.restore = v; }},
        {"--poll-ms", true,
         [](Options &o, const QString &v) {
             bool ok = false;
             const int ms = v.toInt(&ok);
             if (!ok || ms < 100 || ms > 60000)
                 o.error = QStringLiteral("--poll-ms takes 100 to 60000 milliseconds, not ") + v;
             else
                 o.pollMs = ms;
         }},
        {"--quiet", false, [](Options &o, const QString &) { o.verbosity = Verbosity::Quiet; }},
        {"-q", false, [](Options &o, const QString &) { o.verbosity = Verbosity::Quiet; }},
        {"--verbose", false, [](Options &o, const QString &) { o.verbosity = Verbosity::Verbose; }},
        {"-v", false, [](Options &o, const QString &) { o.verbosity = Verbosity::Verbose; }},
        {"--help", false, [](Options &o, const QString &) { o.help = true; }},
        {"-h", false, [](Options &o, const QString &) { o.help = true; }},
        {"--version", false, [](Options &o, const QString &) { o.version = true; }},
    };
    return all;
}

const Spec *find(const QString &name)
{
    for (const Spec &spec : specs())
        if (name == QLatin1String(spec.name))
            return &spec;
    return nullptr;
}

} // namespace

Options parse(const QStringList &arguments)
{
    Options options;
    auto fail = [&options](const QString &why) {
        if (options.error.isEmpty())
            options.error = why;
    };
    bool quiet = false;
    bool verbose = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        const int equals = argument.startsWith(QLatin1String("--")) ? argument.indexOf(QLatin1Char('=')) : -1;
        const QString name = equals < 0 ? argument : argument.left(equals);
        const Spec *spec = find(name);
        if (!spec) {
            fail(QStringLiteral("unknown argument: ") + argument);
            continue;
        }
        QString value;
        if (!spec->takesValue) {
            if (equals >= 0) {
                fail(name + QStringLiteral(" takes no value"));
                continue;
            }
        } else if (equals >= 0) {
            value = argument.mid(equals + 1);
            if (value.isEmpty()) {
                fail(name + QStringLiteral(" needs a value"));
                continue;
            }
        } else if (i + 1 >= arguments.size() || arguments.at(i + 1).startsWith(QLatin1String("--"))) {
            fail(name + QStringLiteral(" needs a value"));
            continue;
        } else {
            value = arguments.at(++i);
        }
        const QString before = options.error;
        spec->apply(options, value);
        if (!before.isEmpty())
            options.error = before;
        quiet = quiet || options.verbosity == Verbosity::Quiet;
        verbose = verbose || options.verbosity == Verbosity::Verbose;
    }
    if (options.help || options.version)
        return options;
    if (quiet && verbose)
        fail(QStringLiteral("--quiet and --verbose do not go together"));
    static const QRegularExpression diskName(QStringLiteral("^disk[0-9]+$"));
    if (!options.restore.isEmpty()) {
        if (options.online || options.offline || options.testing || options.station || options.acceptUnverified
            || options.allowDowngrade)
            fail(QStringLiteral("--restore FOLDER puts a kept backup back; it goes with --drive, --yes, --json, "
                                "--quiet and --verbose only"));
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

QString versionText()
{
    return QStringLiteral("tavik-update (TAVIK Imager Updater) " TAVIK_UPDATER_VERSION);
}

QString helpText()
{
    return QStringLiteral(
        "Usage: tavik-update --online [--testing] | --offline IMAGE  [options]\n"
        "       tavik-update --station --yes --online [--testing] | --offline IMAGE  [options]\n"
        "       tavik-update --restore FOLDER --drive diskN [--yes] [--json]\n"
        "       tavik-update --version | --help\n"
        "\n"
        "Updates the TAVIK field drive the drive gate finds, with the release from the\n"
        "release server (--online) or from a disk image file (--offline IMAGE). The\n"
        "drive's data is backed up first and put back after the installer.\n"
        "Every option that takes a value also takes it as --option=VALUE.\n"
        "\n"
        "  --yes                     do not ask on the terminal; only with --drive\n"
        "  --drive diskN             the disk --yes agrees to erase; refused before any\n"
        "                            download (nothing written) unless it is the disk\n"
        "                            the gate found\n"
        "  --accept-unverified-image with --yes: use an image whose origin cannot be\n"
        "                            checked against a signed release list\n"
        "  --allow-downgrade         install the image's release even when it is older\n"
        "                            than the drive's; without it an older release is\n"
        "                            refused (status 10), nothing written\n"
        "  --json                    one JSON event per line on standard output\n"
        "  -q, --quiet               print only the question, errors and the result\n"
        "  -v, --verbose             print the diagnostic lines on standard error too\n"
        "                            (they always go to the log)\n"
        "  --station                 get and check the image once, then update each\n"
        "                            drive plugged in, one after another, until\n"
        "                            SIGINT or SIGTERM (between drives)\n"
        "  --poll-ms N               how often a station looks for a drive (1000)\n"
        "  --restore FOLDER          put a backup the updater kept (TAVIK_IMAGER_BACKUP/VOQ\n"
        "                            or VOQ-...) back onto the drive --drive names, after\n"
        "                            the drive checks and your confirmation; the backup\n"
        "                            is removed only once verified on the drive\n"
        "  --version                 print the name and version, then end\n"
        "\n"
        "The question is asked on the terminal itself (/dev/tty), also when standard\n"
        "output or standard error go elsewhere; without a terminal, give --yes.\n"
        "Errors and warnings go to standard error, everything else to standard output.\n"
        "\n"
        "Exit status:\n"
        "   0  updated (a station: it was stopped and every drive was updated);\n"
        "      with --restore: the backup is back on the drive\n"
        "  10  refused or stopped before anything was written to the drive\n"
        "  20  the update failed; the data is on the drive\n"
        "  30  the update failed; the data is kept in the backup folder\n"
        "  64  usage error\n"
        " 130  stopped by SIGINT (Ctrl-C) before anything was written\n"
        " 143  stopped by SIGTERM before anything was written\n"
        "A station ends with the worst status of its drives.\n");
}

} // namespace update_cli
