#include "core/install/installer_runner.h"

#include <QEventLoop>
#include <QProcess>
#include <QTextCodec>
#include <QTextDecoder>

#include <memory>

namespace installer_runner {

namespace {

// Passes on each complete line of block; the rest waits in pending.
void passLines(const QByteArray &block, QTextDecoder &decoder, QString &pending,
               const std::function<void(const QString &)> &line)
{
    pending += decoder.toUnicode(block);
    int at;
    while ((at = pending.indexOf(QLatin1Char('\n'))) >= 0) {
        QString one = pending.left(at);
        pending.remove(0, at + 1);
        if (one.endsWith(QLatin1Char('\r')))
            one.chop(1);
        line(one);
    }
}

} // namespace

bool run(const update_flow::InstallerJob &job, const std::function<bool()> &start)
{
    if (!start())
        return false;
    QProcess process;
    process.setWorkingDirectory(job.workingDirectory);
    process.setProcessEnvironment(job.environment);
    QTextCodec *codec = QTextCodec::codecForName("UTF-8");
    std::unique_ptr<QTextDecoder> outDecoder(codec->makeDecoder());
    std::unique_ptr<QTextDecoder> errDecoder(codec->makeDecoder());
    QString outPending, errPending;
    QEventLoop loop;
    bool ended = false;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                     [&] { passLines(process.readAllStandardOutput(), *outDecoder, outPending, job.line); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop,
                     [&] { passLines(process.readAllStandardError(), *errDecoder, errPending, job.line); });
    auto finish = [&](int code, QProcess::ExitStatus status) {
        if (ended)
            return;
        ended = true;
        passLines(process.readAllStandardOutput(), *outDecoder, outPending, job.line);
        passLines(process.readAllStandardError(), *errDecoder, errPending, job.line);
        for (QString *rest : {&outPending, &errPending})
            if (!rest->isEmpty())
                job.line(*rest);
        job.ended(code, status);
        loop.quit();
    };
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, finish);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        job.line(QStringLiteral("The installer could not be started: ") + process.errorString());
        finish(-1, QProcess::CrashExit);
    });
    process.start(job.program, job.arguments);
    if (job.started)
        job.started();
    if (!ended)
        loop.exec();
    return true;
}

} // namespace installer_runner
