#include "tools/update/stop_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};

void handler(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    (void)written;
}

} // namespace

stop_signals::stop_signals(std::function<void(int)> onSignal, QObject *parent)
    : QObject(parent)
    , onSignal(std::move(onSignal))
{
    if (::pipe(pipeEnds) != 0)
        return;
    for (int end : pipeEnds) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    }
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &stop_signals::readPipe);
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a question waiting on the terminal ends with the signal.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

stop_signals::~stop_signals()
{
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

void stop_signals::readPipe()
{
    unsigned char byte = 0;
    while (::read(pipeEnds[0], &byte, 1) == 1) {
        ++count;
        if (onSignal)
            onSignal(byte);
    }
}

bool stop_signals::requested()
{
    readPipe();
    return count > 0;
}

int stop_signals::descriptor() const
{
    return pipeEnds[0];
}
