#include "core/install/installer_run.h"

#include "core/base/filehasher.h"
#include "core/install/installer_environment.h"
#include "core/install/installer_progress.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTextCodec>
#include <QTextDecoder>

#include <algorithm>
#include <memory>

namespace installer {

namespace {

// One output channel of the installer, cut into lines: each complete line
// goes on as it comes (a character split between two reads comes out
// whole; what follows a NUL byte is no text to show or log), the rest at the end.
class Lines
{
public:
    explicit Lines(const std::function<void(const QString &)> &line)
        : decoder(QTextCodec::codecForName("UTF-8")->makeDecoder())
        , line(line)
    {
    }
    void feed(const QByteArray &block)
    {
        pending += decoder->toUnicode(block);
        int at;
        while ((at = pending.indexOf(QLatin1Char('\n'))) >= 0) {
            QString one = pending.left(at);
            pending.remove(0, at + 1);
            if (one.endsWith(QLatin1Char('\r')))
                one.chop(1);
            pass(one);
        }
    }
    void finish()
    {
        if (!pending.isEmpty())
            pass(pending);
        pending.clear();
    }

private:
    void pass(QString text)
    {
        const int nul = text.indexOf(QChar(0));
        if (nul >= 0)
            text.truncate(nul);
        line(text);
    }

    std::unique_ptr<QTextDecoder> decoder;
    std::function<void(const QString &)> line;
    QString pending;
};

// The log's line on how the run ended.
QString endLine(const Result &result)
{
    if (!result.ending.ended)
        return QStringLiteral("Installer ended without an exit: ") + result.message;
    return QStringLiteral("Installer ended with exit code %1 (%2): %3")
        .arg(result.ending.exitCode)
        .arg(result.ending.crashed ? QStringLiteral("crash exit") : QStringLiteral("normal exit"), result.message);
}

// Logs the script that runs, by its digest, whichever layout accepted the image.
void logScript(const Job &job, const std::function<void(const QString &)> &log)
{
    if (job.arguments.size() != 2)
        return;
    const QString scriptPath = job.workingDirectory + QLatin1Char('/') + job.arguments.at(0);
    const QString digest = FileHasher::computeHash(scriptPath);
    log(QStringLiteral("Installer %1 sha256 %2, destination %3")
            .arg(scriptPath, digest.isEmpty() ? QStringLiteral("(unreadable)") : digest, job.arguments.at(1)));
}

} // namespace

Job scriptJob(const QString &shell, const QString &imageRoot, const QString &scriptName, const QString &disk)
{
    Job job;
    job.program = shell;
    job.arguments = QStringList{scriptName, disk};
    job.workingDirectory = imageRoot;
    job.environment = installer_environment::forThisHost();
    return job;
}

Result run(const Job &job, const LastCheck &lastCheck, Observer *observer,
           const std::function<void(const QString &)> &log, const std::function<void(const Result &)> &ended)
{
    Result result;
    result.message = QStringLiteral("The installer could not be started.");
    logScript(job, log);
    if (!lastCheck || !lastCheck(&result.refusal)) {
        result.refusal = result.refusal.isEmpty() ? QStringLiteral("The drive was not checked right before the installer would start.") : result.refusal;
        log(QStringLiteral("Installer not started: ") + result.refusal);
        return result;
    }
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    QProcess process;
    process.setWorkingDirectory(job.workingDirectory);
    process.setProcessEnvironment(job.environment);
    // The installer's transcript outlives any window in the log.
    const auto line = [&](const QString &text) {
        log(QStringLiteral("Installer: ") + text);
        if (const std::optional<InstallerStep> step = parseInstallerStep(text))
            result.stepsStarted = std::max(result.stepsStarted, step->step);
        if (observer)
            observer->installerLine(text);
    };
    Lines out(line);
    Lines errors(line);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                     [&] { out.feed(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop,
                     [&] { errors.feed(process.readAllStandardError()); });
    const auto finish = [&](const Ending &ending) {
        if (finished)
            return;
        finished = true;
        out.feed(process.readAllStandardOutput());
        errors.feed(process.readAllStandardError());
        out.finish();
        errors.finish();
        result.ending = ending;
        loop.quit();
    };
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     [&](int code, QProcess::ExitStatus status) { finish({true, code, status == QProcess::CrashExit}); });
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // A program that never ran has no exit of its own: the run ended
        // without an end (ended false), and the line says why.
        line(QStringLiteral("Could not start %1: %2").arg(job.program, process.errorString()));
        finish(Ending());
    });
    process.start(job.program, job.arguments);
    // Nobody types into the installer: one that reads its input gets the end
    // of it at once instead of waiting forever.
    process.closeWriteChannel();
    result.started = true;
    result.msAfterCheck = sinceCheck.elapsed();
    log(QStringLiteral("Installer started %1 ms after the last look at the drive").arg(result.msAfterCheck));
    if (observer)
        observer->installerStarted(caption());
    if (!finished)
        loop.exec();

    if (result.ending.ended)
        result.message = outcomeText(result.ending.exitCode, result.ending.crashed);
    log(endLine(result));
    if (ended)
        ended(result);
    if (observer)
        observer->installerEnded(result);
    return result;
}

} // namespace installer
