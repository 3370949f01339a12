// How much processor time the updater spends while a tool runs: a tool that
// sleeps a few seconds is run through the command runner, and the updater's
// own processor time (the tool's is not counted) is set against the wall time.
// For comparison the same wait is made by polling the event queue without
// pause. Target: under 2 per cent of one core.
//
//   bench_runner_wait [SECONDS]

#include "core/base/tavik_command_runner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextStream>

#include <ctime>

namespace {

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Measure
{
    double wall = 0;
    double cpu = 0;
    double percent() const { return wall > 0 ? 100.0 * cpu / wall : 0; }
};

template <typename Wait>
Measure measure(Wait wait)
{
    QElapsedTimer timer;
    const double cpuBefore = processCpuSeconds();
    timer.start();
    wait();
    Measure m;
    m.wall = double(timer.nsecsElapsed()) / 1e9;
    m.cpu = processCpuSeconds() - cpuBefore;
    return m;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QString seconds = application.arguments().value(1, QStringLiteral("3"));
    QTextStream out(stdout);

    const Measure runner = measure([&] {
        const CommandResult result = tavik_command_runner::run_command(QStringLiteral("sleep"), {seconds});
        if (!result.succeeded())
            out << "sleep failed\n";
    });

    const Measure polling = measure([&] {
        QProcess process;
        bool done = false;
        QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         [&](int, QProcess::ExitStatus) { done = true; });
        process.start(QStringLiteral("sleep"), {seconds});
        while (!done)
            QCoreApplication::processEvents();
    });

    out << QStringLiteral("command runner: wall %1 s, updater cpu %2 s, %3 % of one core (target < 2 %)\n")
               .arg(runner.wall, 0, 'f', 3)
               .arg(runner.cpu, 0, 'f', 4)
               .arg(runner.percent(), 0, 'f', 2);
    out << QStringLiteral("busy polling:   wall %1 s, updater cpu %2 s, %3 % of one core\n")
               .arg(polling.wall, 0, 'f', 3)
               .arg(polling.cpu, 0, 'f', 4)
               .arg(polling.percent(), 0, 'f', 2);
    out.flush();
    return runner.percent() < 2.0 ? 0 : 1;
}
