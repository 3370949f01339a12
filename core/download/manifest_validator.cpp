#include "core/download/manifest_validator.h"

#include "core/base/release_name.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <cmath>

namespace manifest_validator {

namespace {

// Whole numbers up to 2^53 survive JSON's doubles exactly.
const double kLargestWhole = 9007199254740992.0;

// A scan of the text as RFC 8259 JSON that keeps what Qt's reader drops:
// which keys an object holds (a key given twice is refused, not decided by
// whichever comes last) and whether anything follows the value.
class StrictScan
{
public:
    explicit StrictScan(const QByteArray &text) : m_text(text) {}

    QString problem()
    {
        skipSpace();
        if (peek() != '{')
            return QStringLiteral("it is not a JSON object");
        if (!value(QString(), 0))
            return m_problem;
        skipSpace();
        if (m_at < m_text.size())
            return QStringLiteral("text follows the JSON object (at byte %1)").arg(m_at);
        return QString();
    }

private:
    char peek() const { return m_at < m_text.size() ? m_text.at(m_at) : '\0'; }
    bool atEnd() const { return m_at >= m_text.size(); }
    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++m_at;
    }
    bool fail(const QString &what)
    {
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("it is not valid JSON: %1 (at byte %2)").arg(what).arg(m_at);
        return false;
    }

    bool value(const QString &where, int depth)
    {
        skipSpace();
        if (atEnd())
            return fail(QStringLiteral("it ends early"));
        const char c = peek();
        if (c == '{')
            return object(where, depth + 1);
        if (c == '[')
            return array(where, depth + 1);
        if (c == '"') {
            QString ignored;
            return string(&ignored);
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        return literal("true") || literal("false") || literal("null") || fail(QStringLiteral("unexpected character"));
    }

    bool literal(const char *word)
    {
        const int length = int(qstrlen(word));
        if (m_text.mid(m_at, length) != word)
            return false;
        m_at += length;
        return true;
    }

    bool object(const QString &where, int depth)
    {
        if (depth > kDepthLimit)
            return fail(QStringLiteral("nested deeper than %1 levels").arg(kDepthLimit));
        ++m_at; // {
        QSet<QString> keys;
        skipSpace();
        if (peek() == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"')
                return fail(QStringLiteral("a key was expected"));
            QString key;
            if (!string(&key))
                return false;
            const QString path = where.isEmpty() ? key : where + QLatin1Char('.') + key;
            if (keys.contains(key)) {
                m_problem = QStringLiteral("the key \"%1\" appears twice").arg(path);
                return false;
            }
            keys.insert(key);
            skipSpace();
            if (peek() != ':')
                return fail(QStringLiteral("\":\" was expected"));
            ++m_at;
            if (!value(path, depth))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == '}') {
                ++m_at;
                return true;
            }
            return fail(QStringLiteral("\",\" or \"}\" was expected"));
        }
    }

    bool array(const QString &where, int depth)
    {
        if (depth > kDepthLimit)
            return fail(QStringLiteral("nested deeper than %1 levels").arg(kDepthLimit));
        ++m_at; // [
        skipSpace();
        if (peek() == ']') {
            ++m_at;
            return true;
        }
        for (int index = 0;; ++index) {
            if (!value(QStringLiteral("%1[%2]").arg(where).arg(index), depth))
                return false;
            skipSpace();
            if (peek() == ',') {
                ++m_at;
                continue;
            }
            if (peek() == ']') {
                ++m_at;
                return true;
            }
            return fail(QStringLiteral("\",\" or \"]\" was expected"));
        }
    }

    static int hexDigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Reads four hexadecimal digits after "\u".
    bool unit(ushort *out)
    {
        if (m_at + 4 > m_text.size())
            return fail(QStringLiteral("a \\u escape is cut short"));
        ushort code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(m_text.at(m_at + i));
            if (digit < 0)
                return fail(QStringLiteral("a \\u escape holds a non-hexadecimal digit"));
            code = ushort(code * 16 + digit);
        }
        m_at += 4;
        *out = code;
        return true;
    }

    // A string, decoded, so that "a" and "\u0061" are the same key.
    bool string(QString *out)
    {
        ++m_at; // opening quote
        QByteArray raw;
        for (;;) {
            if (atEnd())
                return fail(QStringLiteral("a string is not closed"));
            const char c = m_text.at(m_at++);
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20) {
                --m_at; // the fault is where the character stands
                return fail(QStringLiteral("a control character stands unescaped in a string"));
            }
            if (c != '\\') {
                raw.append(c);
                continue;
            }
            if (atEnd())
                return fail(QStringLiteral("a string is not closed"));
            const char e = m_text.at(m_at++);
            switch (e) {
            case '"': raw.append('"'); break;
            case '\\': raw.append('\\'); break;
            case '/': raw.append('/'); break;
            case 'b': raw.append('\b'); break;
            case 'f': raw.append('\f'); break;
            case 'n': raw.append('\n'); break;
            case 'r': raw.append('\r'); break;
            case 't': raw.append('\t'); break;
            case 'u': {
                ushort code = 0;
                if (!unit(&code))
                    return false;
                QString decoded{QChar(code)};
                if (QChar::isHighSurrogate(code) && m_text.mid(m_at, 2) == "\\u") {
                    m_at += 2;
                    ushort low = 0;
                    if (!unit(&low))
                        return false;
                    decoded.append(QChar(low));
                }
                raw.append(decoded.toUtf8());
                break;
            }
            default: return fail(QStringLiteral("an unknown escape \\%1").arg(QLatin1Char(e)));
            }
        }
        *out = QString::fromUtf8(raw);
        return true;
    }

    bool number()
    {
        const int start = m_at;
        if (peek() == '-')
            ++m_at;
        if (peek() == '0') {
            ++m_at;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        } else {
            return fail(QStringLiteral("a number has no digits"));
        }
        if (peek() == '.') {
            ++m_at;
            if (!(peek() >= '0' && peek() <= '9'))
                return fail(QStringLiteral("a number has no digits after its point"));
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!(peek() >= '0' && peek() <= '9'))
                return fail(QStringLiteral("a number has no digits in its exponent"));
            while (peek() >= '0' && peek() <= '9')
                ++m_at;
        }
        return m_at > start;
    }

    const QByteArray &m_text;
    int m_at = 0;
    QString m_problem;
};

bool whole(const QJsonValue &value, double lowest, qint64 *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!(number >= lowest) || number > kLargestWhole || std::floor(number) != number)
        return false;
    *out = qint64(number);
    return true;
}

bool hasControl(const QString &text, bool lineBreaksAllowed)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (lineBreaksAllowed && (u == '\n' || u == '\t'))
            continue;
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            return true;
    }
    return false;
}

QString entryProblem(const QJsonObject &entry, Channel channel, Entry *out)
{
    const QString name = channel_name(channel);
    const QJsonValue declared = entry.value(QStringLiteral("channel"));
    if (!declared.isString())
        return QStringLiteral("it names no \"channel\"");
    if (declared.toString() != name)
        return QStringLiteral("it says it is for the \"%1\" channel, not \"%2\"").arg(declared.toString(), name);
    out->channel = channel;

    const QJsonValue url = entry.value(QStringLiteral("url"));
    if (!url.isString() || url.toString().isEmpty())
        return QStringLiteral("its \"url\" is missing or not text");
    out->url = url.toString();
    if (hasControl(out->url, false))
        return QStringLiteral("its \"url\" holds a control character");
    out->fileName = out->url.mid(out->url.lastIndexOf(QLatin1Char('/')) + 1).replace(QLatin1Char('+'), QLatin1Char('_'));
    if (out->fileName.isEmpty() || out->fileName == QLatin1String(".") || out->fileName == QLatin1String(".."))
        return QStringLiteral("its \"url\" names no file");

    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-fA-F]{64}\\z"));
    const QJsonValue digest = entry.value(QStringLiteral("hash-sha256"));
    if (!digest.isString() || !hex.match(digest.toString()).hasMatch())
        return QStringLiteral("its \"hash-sha256\" is not 64 hexadecimal digits");
    out->digest = digest.toString().toLower();

    if (!whole(entry.value(QStringLiteral("size")), 1, &out->size))
        return QStringLiteral("its \"size\" is not a whole number of bytes from 1");

    const QJsonValue version = entry.value(QStringLiteral("version"));
    if (!version.isString() || !release_name::readsAsRelease(version.toString()))
        return QStringLiteral("its \"version\" is missing or does not read as a release (such as 5.1.0)");
    out->version = version.toString();

    const QJsonValue notes = entry.value(QStringLiteral("notes"));
    if (!notes.isUndefined()) {
        if (!notes.isString())
            return QStringLiteral("its \"notes\" are not text");
        if (notes.toString().size() > kNotesLimit)
            return QStringLiteral("its \"notes\" are longer than %1 characters").arg(kNotesLimit);
        out->notes = notes.toString();
    }
    return QString();
}

QString baseProblem(const QJsonObject &manifest, const char *key, QString *out)
{
    const QJsonValue value = manifest.value(QLatin1String(key));
    const QUrl url(value.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!value.isString() || !url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return QStringLiteral("its \"%1\" is not an http or https address").arg(QLatin1String(key));
    *out = value.toString();
    return QString();
}

} // namespace

QString channel_name(Channel channel)
{
    return channel == Channel::Testing ? QStringLiteral("testing") : QStringLiteral("stable");
}

QString channel_key(Channel channel)
{
    return channel == Channel::Testing ? QStringLiteral("tavik_imager-dev") : QStringLiteral("tavik_imager");
}

std::optional<Channel> channel_of_name(const QString &name)
{
    if (name == channel_name(Channel::Stable))
        return Channel::Stable;
    if (name == channel_name(Channel::Testing))
        return Channel::Testing;
    return std::nullopt;
}

const Entry *Manifest::entry(Channel channel) const
{
    const std::optional<Entry> &chosen = channel == Channel::Testing ? testing : stable;
    return chosen ? &*chosen : nullptr;
}

QString Manifest::base(Channel channel) const
{
    return channel == Channel::Testing ? testingBaseUrl : baseUrl;
}

QString strict_json_problem(const QByteArray &json)
{
    if (json.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("it begins with a byte order mark");
    // Well-formed UTF-8 decodes and encodes back to the same bytes.
    if (QString::fromUtf8(json).toUtf8() != json)
        return QStringLiteral("it is not well-formed UTF-8 text");
    return StrictScan(json).problem();
}

QString utc_text(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

Checked validate(const QByteArray &json)
{
    Checked checked;
    checked.problem = strict_json_problem(json);
    if (!checked.problem.isEmpty())
        return checked;
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    auto refuse = [&checked](const QString &why) {
        checked.problem = why;
        return checked;
    };

    Manifest manifest;
    const QJsonValue sequence = object.value(QLatin1String(kSequenceKey));
    const QJsonValue validUntil = object.value(QLatin1String(kValidUntilKey));
    if (sequence.isUndefined() || validUntil.isUndefined())
        return refuse(QStringLiteral("it carries no signed \"%1\" and \"%2\", so nothing says how new it is or until "
                                     "when it holds (unsigned freshness); the publisher must sign it again with both")
                          .arg(QLatin1String(kSequenceKey), QLatin1String(kValidUntilKey)));
    if (!whole(sequence, 1, &manifest.sequence))
        return refuse(QStringLiteral("its \"%1\" is not a whole number from 1").arg(QLatin1String(kSequenceKey)));
    static const QRegularExpression utc(QStringLiteral("\\A\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\\z"));
    if (validUntil.isString() && utc.match(validUntil.toString()).hasMatch())
        manifest.validUntil = QDateTime::fromString(validUntil.toString(), Qt::ISODate).toUTC();
    if (!manifest.validUntil.isValid())
        return refuse(QStringLiteral("its \"%1\" is not a UTC time such as 2027-01-31T00:00:00Z")
                          .arg(QLatin1String(kValidUntilKey)));

    const QJsonValue channels = object.value(QStringLiteral("updaters-universal"));
    if (!channels.isObject())
        return refuse(QStringLiteral("its \"updaters-universal\" is missing or not an object"));
    for (const Channel channel : {Channel::Stable, Channel::Testing}) {
        const QJsonValue value = channels.toObject().value(channel_key(channel));
        if (value.isUndefined())
            continue;
        if (!value.isObject())
            return refuse(QStringLiteral("its entry \"%1\" is not an object").arg(channel_key(channel)));
        Entry entry;
        const QString problem = entryProblem(value.toObject(), channel, &entry);
        if (!problem.isEmpty())
            return refuse(QStringLiteral("its entry \"%1\": %2").arg(channel_key(channel), problem));
        QString base;
        const QString baseFault =
            baseProblem(object, channel == Channel::Testing ? "base_url-dev" : "base_url", &base);
        if (!baseFault.isEmpty())
            return refuse(baseFault);
        (channel == Channel::Testing ? manifest.testingBaseUrl : manifest.baseUrl) = base;
        (channel == Channel::Testing ? manifest.testing : manifest.stable) = entry;
    }
    if (!manifest.stable && !manifest.testing)
        return refuse(QStringLiteral("it names no release: \"updaters-universal\" has no \"%1\" or \"%2\" entry")
                          .arg(channel_key(Channel::Stable), channel_key(Channel::Testing)));
    checked.manifest = manifest;
    return checked;
}

QString freshness_problem(const Manifest &manifest, Channel channel, const QDateTime &now,
                          std::optional<qint64> newestSeen)
{
    if (!manifest.entry(channel))
        return QStringLiteral("it names no release for the %1 channel").arg(channel_name(channel));
    if (now.toUTC() > manifest.validUntil)
        return QStringLiteral("it expired at %1 (now %2); the release server must publish a newer one")
            .arg(utc_text(manifest.validUntil), utc_text(now));
    if (newestSeen && manifest.sequence < *newestSeen)
        return QStringLiteral("it is older (sequence %1) than the newest this Mac has already seen for the %2 "
                              "channel (sequence %3); an older release list is never used again")
            .arg(manifest.sequence)
            .arg(channel_name(channel))
            .arg(*newestSeen);
    return QString();
}

} // namespace manifest_validator
