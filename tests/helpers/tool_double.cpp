// Plays a disk tool for the command-runner tests: prints, fails, crashes or
// waits on demand.
//   tool_double out TEXT        TEXT on standard output (\n, \r, \t and \0 decoded)
//   tool_double err TEXT        TEXT on standard error only
//   tool_double exit N TEXT     TEXT on standard output, then exit status N
//   tool_double crash TEXT      TEXT on standard output, then abort
//   tool_double args ARG...     each argument on its own line, in brackets
//   tool_double sleep MS        waits, then prints "slept"
//   tool_double stdin           copies standard input to standard output
//   tool_double handshake FILE FIRST SECOND
//                               FIRST on standard output, then waits (10 s at
//                               most) until FILE exists: SECOND and status 0,
//                               or status 3 when it never came
//   tool_double mixed OUT ERR N OUT on standard output, ERR on standard error,
//                               then exit status N
// TEXT may hold \xHH for a byte.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string decode(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\\' && p[1]) {
            ++p;
            if (*p == 'x' && p[1] && p[2]) {
                out += char(std::stoi(std::string(p + 1, 2), nullptr, 16));
                p += 2;
                continue;
            }
            out += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p == 't' ? '\t' : *p == '0' ? '\0' : *p;
        } else {
            out += *p;
        }
    }
    return out;
}

void write(FILE *to, const std::string &text)
{
    fwrite(text.data(), 1, text.size(), to);
    fflush(to);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "out" && argc > 2) {
        write(stdout, decode(argv[2]));
    } else if (mode == "err" && argc > 2) {
        write(stderr, decode(argv[2]));
    } else if (mode == "exit" && argc > 3) {
        write(stdout, decode(argv[3]));
        return std::atoi(argv[2]);
    } else if (mode == "crash" && argc > 2) {
        write(stdout, decode(argv[2]));
        std::abort();
    } else if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            write(stdout, std::string("[") + argv[i] + "]\n");
    } else if (mode == "sleep" && argc > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        write(stdout, "slept\n");
    } else if (mode == "handshake" && argc > 4) {
        write(stdout, decode(argv[3]));
        for (int waited = 0; access(argv[2], F_OK) != 0; waited += 10) {
            if (waited >= 10000)
                return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        write(stdout, decode(argv[4]));
    } else if (mode == "mixed" && argc > 4) {
        write(stdout, decode(argv[2]));
        write(stderr, decode(argv[3]));
        return std::atoi(argv[4]);
    } else if (mode == "stdin") {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
            fwrite(buffer, 1, n, stdout);
    } else {
        return 2;
    }
    return 0;
}
