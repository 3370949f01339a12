#pragma once

// A small web server of the tests' own, on 127.0.0.1, for what a static
// server cannot do: redirects, error statuses, a transfer cut half-way, a slow
// transfer, a server that ignores ranges, and HTTPS. Each route answers with
// a fixed response; every request is recorded.

#include <QFile>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace testsupport {

struct Route
{
    Route(int status_ = 200, const QByteArray &body_ = QByteArray(),
          const QList<QPair<QByteArray, QByteArray>> &headers_ = {}, bool honourRange_ = false)
        : status(status_), body(body_), headers(headers_), honourRange(honourRange_)
    {
    }
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool honourRange = false;   // answer "Range" with 206 (the If-Range value must equal the ETag)
    qint64 cutAfter = -1;       // close the connection after this many body bytes
    int slowChunk = 0;          // send the body this many bytes at a time ...
    int slowIntervalMs = 0;     // ... this often
    QString relayTo = QString(); // forward the request to host:port instead
    bool noLength = false;      // send no Content-Length: the body ends when the connection does
    qint64 stallAfter = -1;     // send this many body bytes, then nothing, keeping the connection open
    bool wrongRange = false;    // answer "Range" with a 206 for the whole body (another range than asked)
};

struct Request
{
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // lower-case names
};

class HttpTestServer : public QTcpServer
{
public:
    HttpTestServer() { listen(QHostAddress::LocalHost); }

    // Serves HTTPS with this certificate and key (PEM files).
    bool useTls(const QString &certificateFile, const QString &keyFile)
    {
        QFile cert(certificateFile), key(keyFile);
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return false;
        m_certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
        m_key = QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem);
        m_tls = !m_certificate.isNull() && !m_key.isNull();
        return m_tls;
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(serverPort()).arg(path);
    }
    QString root() const { return url(QString()); }

    QMap<QByteArray, Route> routes;
    QList<Request> requests;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (m_tls) {
            auto *ssl = new QSslSocket(this);
            ssl->setSocketDescriptor(descriptor);
            ssl->setLocalCertificate(m_certificate);
            ssl->setPrivateKey(m_key);
            ssl->startServerEncryption();
            socket = ssl;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end + 4);
            buffer->remove(0, end + 4);
            answer(socket, head);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void answer(QTcpSocket *socket, const QByteArray &head)
    {
        Request request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                request.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        requests.append(request);

        const Route route = routes.value(request.path, Route(404, "not here\n"));
        if (!route.relayTo.isEmpty()) {
            relay(socket, head, route);
            return;
        }
        int status = route.status;
        QByteArray body = route.body;
        QList<QPair<QByteArray, QByteArray>> headers = route.headers;
        if (route.honourRange && request.headers.contains("range")) {
            QByteArray etag;
            for (const auto &h : headers)
                if (h.first.toLower() == "etag")
                    etag = h.second;
            const QByteArray ifRange = request.headers.value("if-range");
            const qint64 from = request.headers.value("range").mid(6).split('-').value(0).toLongLong();
            if ((ifRange.isEmpty() || ifRange == etag) && from < body.size()) {
                status = 206;
                headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                     + QByteArray::number(body.size() - 1) + '/'
                                                     + QByteArray::number(body.size())});
                body = body.mid(int(from));
            }
        }
        if (route.wrongRange && request.headers.contains("range")) {
            status = 206;
            headers.append({"Content-Range", "bytes 0-" + QByteArray::number(body.size() - 1) + '/'
                                                 + QByteArray::number(body.size())});
        }
        QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        if (!route.noLength)
            response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        for (const auto &h : headers)
            response += h.first + ": " + h.second + "\r\n";
        response += "Connection: close\r\n\r\n";
        socket->write(response);

        if (route.cutAfter >= 0)
            body.truncate(int(route.cutAfter));
        if (route.stallAfter >= 0) {
            socket->write(body.left(int(route.stallAfter)));
            return;
        }
        if (route.slowChunk > 0) {
            auto *timer = new QTimer(socket);
            auto offset = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, offset, route] {
                socket->write(body.mid(*offset, route.slowChunk));
                *offset += route.slowChunk;
                if (*offset >= body.size()) {
                    timer->stop();
                    socket->disconnectFromHost();
                }
            });
            timer->start(route.slowIntervalMs);
            return;
        }
        socket->write(body);
        socket->disconnectFromHost();
    }

    // Passes the request on and the answer back, cut after cutAfter bytes of
    // the answer's body when that is set.
    void relay(QTcpSocket *client, const QByteArray &head, const Route &route)
    {
        auto *upstream = new QTcpSocket(client);
        const QStringList hostPort = route.relayTo.split(':');
        auto seen = std::make_shared<qint64>(0);
        auto bodyStart = std::make_shared<qint64>(-1);
        QPointer<QTcpSocket> guard(client);
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [=] {
            QByteArray data = upstream->readAll();
            if (*bodyStart < 0) {
                const int end = data.indexOf("\r\n\r\n");
                if (end >= 0)
                    *bodyStart = *seen + end + 4;
            }
            *seen += data.size();
            if (route.cutAfter >= 0 && *bodyStart >= 0 && *seen > *bodyStart + route.cutAfter) {
                data.chop(int(*seen - (*bodyStart + route.cutAfter)));
                client->write(data);
                upstream->abort();
                client->disconnectFromHost();
                return;
            }
            client->write(data);
        });
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [guard] {
            if (guard)
                guard->disconnectFromHost();
        });
        upstream->connectToHost(hostPort.value(0), quint16(hostPort.value(1).toUInt()));
        // One answer per connection, so the relay knows when it has ended.
        QByteArray request = head;
        request.replace("Keep-Alive", "close");
        upstream->write(request);
    }

    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

} // namespace testsupport
