#include "core/base/time_left_estimate.h"

#include "core/base/progress_text.h"

#include <cmath>

void time_left_estimate::clear()
{
    m_samples.clear();
    m_predictions.clear();
    m_firstMs = -1;
    m_total = 0;
    m_settled = false;
}

void time_left_estimate::add(qint64 msecs, qint64 done, qint64 total)
{
    if (!m_samples.isEmpty() && (done < m_samples.last().done || msecs < m_samples.last().msecs))
        clear();
    if (m_firstMs < 0)
        m_firstMs = msecs;
    m_total = total;
    // The latest amount always counts; a sample very close to the one before
    // replaces it, so a stream of small updates keeps few samples.
    if (m_samples.size() >= 2 && msecs - m_samples.at(m_samples.size() - 2).msecs < kSampleMs)
        m_samples.last() = {msecs, done};
    else
        m_samples.append({msecs, done});
    while (m_samples.size() > 2 && msecs - m_samples.at(1).msecs >= kWindowMs)
        m_samples.removeFirst();

    const std::optional<double> left = raw_seconds_left();
    if (!left) {
        m_predictions.clear();
        return;
    }
    const double end = double(msecs) + *left * 1000.0;
    // As for the samples: the latest always counts, spaced from the one before it.
    if (m_predictions.size() >= 2 && msecs - m_predictions.at(m_predictions.size() - 2).msecs < kSampleMs)
        m_predictions.last() = {msecs, end};
    else
        m_predictions.append({msecs, end});
    // Keep the predictions of the last kStableMs, and the one just before them.
    while (m_predictions.size() > 2 && msecs - m_predictions.at(1).msecs >= kStableMs)
        m_predictions.removeFirst();
    if (m_settled || msecs - m_firstMs < kSettleMs || done <= 0)
        return;
    // Three predictions at least, spanning kStableMs: a series that moves
    // once in a long while (a byte every 25 s) never settles.
    if (m_predictions.size() < 3 || msecs - m_predictions.first().msecs < kStableMs)
        return;
    // The predictions of the last kStableMs agree with the latest within
    // kSpread of the time still left (at least a second of it).
    const double allowed = kSpread * std::max(*left * 1000.0, 1000.0);
    for (const Prediction &p : m_predictions)
        if (std::abs(p.endMs - end) > allowed)
            return;
    m_settled = true;
}

std::optional<double> time_left_estimate::bytes_per_second() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const qint64 span = m_samples.last().msecs - m_samples.first().msecs;
    if (span < 1000)
        return std::nullopt;
    return double(m_samples.last().done - m_samples.first().done) * 1000.0 / double(span);
}

std::optional<double> time_left_estimate::raw_seconds_left() const
{
    if (m_total <= 0 || m_samples.isEmpty() || m_samples.last().done >= m_total)
        return std::nullopt;
    const std::optional<double> rate = bytes_per_second();
    if (!rate || *rate <= 0)
        return std::nullopt;
    return double(m_total - m_samples.last().done) / *rate;
}

std::optional<qint64> time_left_estimate::seconds_left() const
{
    if (!m_settled)
        return std::nullopt;
    const std::optional<double> left = raw_seconds_left();
    if (!left)
        return std::nullopt;
    return std::max<qint64>(1, qint64(std::ceil(*left)));
}

bool time_left_estimate::finishing() const
{
    return m_total > 0 && !m_samples.isEmpty() && m_samples.last().done >= m_total;
}

QString time_left_estimate::text() const
{
    if (finishing())
        return QLatin1String(progress_text::kFinishing);
    const std::optional<qint64> left = seconds_left();
    return left ? progress_text::time_left(*left) : QString();
}
