#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <optional>

// The time left of a transfer or a copy, told only once it has settled: the
// rate is taken over the last kWindowMs, and a figure is given only after
// kSettleMs of watching, with something done, and once the end it predicts
// has held within kSpread over the last kStableMs (three predictions at
// least, kSampleMs apart or more). Once settled it stays
// told for the rest of the series. Nothing is told once everything is there.
// Fed plain values (a clock's milliseconds and the amounts), so it is the
// same for the download, the backup and restore copies and the command line.
class time_left_estimate
{
public:
    static constexpr qint64 kSettleMs = 3000;
    static constexpr qint64 kWindowMs = 10000;
    static constexpr qint64 kStableMs = 2000;
    static constexpr double kSpread = 0.25;
    // Samples closer than this are merged into the latest one.
    static constexpr qint64 kSampleMs = 200;

    // The amount done so far at msecs of a clock started with the series; a
    // total of 0 or less is not known. An amount that goes back (a transfer
    // that starts over) begins a new series.
    void add(qint64 msecs, qint64 done, qint64 total);
    void clear();

    // Bytes per second over the last kWindowMs, once samples span a second.
    std::optional<double> bytes_per_second() const;
    // Whole seconds left (at least 1), once settled; nothing while unsettled,
    // when the total is unknown, and once everything is done.
    std::optional<qint64> seconds_left() const;
    // Everything is there: the total is known and reached.
    bool finishing() const;
    // "About 2 min 5 s left" once settled, "Finishing..." once everything
    // is there, else empty.
    QString text() const;

private:
    struct Sample
    {
        qint64 msecs;
        qint64 done;
    };
    struct Prediction
    {
        qint64 msecs;
        double endMs; // when the series would end, at the rate of the moment
    };
    std::optional<double> raw_seconds_left() const;

    QVector<Sample> m_samples;
    QVector<Prediction> m_predictions;
    qint64 m_firstMs = -1;
    qint64 m_total = 0;
    bool m_settled = false;
};
