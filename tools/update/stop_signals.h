#pragma once

// SIGINT and SIGTERM as a request to stop: the handler only writes a byte to
// a pipe, and a QSocketNotifier turns it into a call in the event loop.

#include <QObject>

#include <functional>

class QSocketNotifier;

class stop_signals : public QObject
{
    Q_OBJECT
public:
    explicit stop_signals(std::function<void(int)> onSignal, QObject *parent = nullptr);
    ~stop_signals() override;
    // Whether a stop was asked; reads a signal not yet seen by the event loop.
    bool requested();
    // Readable when a signal came; -1 without a pipe.
    int descriptor() const;

private:
    void readPipe();


    std::function<void(int)> onSignal;
    QSocketNotifier *notifier = nullptr;
    int count = 0;
};
