#include "core/custody/data_copy.h"
#include "platform/hostpaths.h"

#include "core/base/tavik_command_runner.h"

namespace data_copy {

Report::Report(update_flow::CopyObserver *observer, update_flow::Phase phase, const QString &text,
               qint64 totalBytes)
    : observer(observer)
    , totalBytes(totalBytes)
{
    if (observer)
        observer->copyStarted(phase, text, totalBytes);
}

Report::~Report()
{
    end(false);
}

void Report::tell()
{
    // rsync repeats itself (headings, a name and then its amount): each
    // amount at each file is told once.
    if (!observer || (tally.copied() == toldBytes && tally.currentName() == toldItem))
        return;
    toldBytes = tally.copied();
    toldItem = tally.currentName();
    observer->copyProgressed(toldBytes, toldItem);
}

void Report::feed(const QString &output)
{
    // A piece may hold the lines of several files (a loaded Mac reads
    // rsync's output seldom): each line is told, so no file goes unseen.
    int from = 0;
    for (int at = 0; at < output.size(); ++at) {
        const QChar c = output.at(at);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        tally.feed(output.mid(from, at + 1 - from));
        tell();
        from = at + 1;
    }
    if (from < output.size()) {
        tally.feed(output.mid(from));
        tell();
    }
}

void Report::finish()
{
    tally.finish();
    tell();
}

void Report::checking(const QString &text)
{
    if (observer && !ended)
        observer->copyChecking(text);
}

void Report::end(bool succeeded)
{
    if (ended)
        return;
    ended = true;
    if (observer)
        observer->copyEnded(succeeded);
}

QStringList keepingOptions()
{
    return {QStringLiteral("-a"), QStringLiteral("-E"), QStringLiteral("-H"), QStringLiteral("-S")};
}

QStringList withProgress(const QStringList &arguments)
{
    QStringList result = arguments;
    int at = 0;
    while (at < result.size() && result.at(at).startsWith(QLatin1Char('-')))
        ++at;
    result.insert(at, QStringLiteral("--progress"));
    return result;
}

CommandResult runRsync(const QStringList &arguments, Report &report)
{
    const CommandResult result = tavik_command_runner::run_command_streaming(
        host_paths::tool(mac_tools::Tool::Rsync), withProgress(arguments), [&report](const QString &output) { report.feed(output); });
    report.finish();
    return result;
}

} // namespace data_copy
