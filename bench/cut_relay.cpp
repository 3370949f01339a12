// A relay that cuts every answer it passes on after a number of body bytes,
// as a dropped connection does, run as a process of its own so the cut costs
// the downloader nothing. Listens on 127.0.0.1, prints its port, and serves
// one connection after another until it is killed.
//   cut_relay UPSTREAM_PORT CUT_AFTER_BYTES

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool send_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

void relay(int client, int upstreamPort, long long cutAfter)
{
    // The request's head, passed on with the connection closed after one answer.
    std::string head;
    char buffer[262144];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        head.append(buffer, size_t(got));
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(upstreamPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || !send_all(upstream, head.data(), head.size())) {
        ::close(upstream);
        return;
    }
    // The answer's head and the first body bytes pass through here; the rest
    // of the half is moved by the kernel (splice), so the relay costs the
    // machine next to nothing while the downloader runs.
    long long sent = 0; // body bytes passed on
    std::string answer;
    for (;;) {
        const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(upstream);
            return;
        }
        answer.append(buffer, size_t(got));
        const size_t end = answer.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        const long long body = (long long)(answer.size() - end - 4);
        const long long pass = body < cutAfter ? body : cutAfter;
        send_all(client, answer.data(), end + 4 + size_t(pass));
        sent = pass;
        break;
    }
    int pipeEnds[2];
    if (::pipe(pipeEnds) == 0) {
        ::fcntl(pipeEnds[1], F_SETPIPE_SZ, 1048576);
        while (sent < cutAfter) {
            const long long want = cutAfter - sent < 1048576 ? cutAfter - sent : 1048576;
            const ssize_t in = ::splice(upstream, nullptr, pipeEnds[1], nullptr, size_t(want), SPLICE_F_MOVE | SPLICE_F_MORE);
            if (in <= 0)
                break;
            ssize_t left = in;
            while (left > 0) {
                const ssize_t out = ::splice(pipeEnds[0], nullptr, client, nullptr, size_t(left), SPLICE_F_MOVE | SPLICE_F_MORE);
                if (out <= 0)
                    break;
                left -= out;
            }
            if (left > 0)
                break;
            sent += in;
        }
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
    }
    ::close(upstream);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: cut_relay UPSTREAM_PORT CUT_AFTER_BYTES\n");
        return 2;
    }
    const int upstreamPort = std::atoi(argv[1]);
    const long long cutAfter = std::atoll(argv[2]);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("cut_relay");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        relay(client, upstreamPort, cutAfter);
        // Closed at once, as a dropped connection.
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
}
