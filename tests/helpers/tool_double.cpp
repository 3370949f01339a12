// Plays a disk tool for the command-runner tests: prints, fails, crashes or
// waits on demand.
//   tool_double out TEXT        TEXT on standard output (\n, \t and \0 decoded)
//   tool_double err TEXT        TEXT on standard error only
//   tool_double exit N TEXT     TEXT on standard output, then exit status N
//   tool_double crash TEXT      TEXT on standard output, then abort
//   tool_double args ARG...     each argument on its own line, in brackets
//   tool_double sleep MS        waits, then prints "slept"
//   tool_double stdin           copies standard input to standard output

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string decode(const char *text)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\\' && p[1]) {
            ++p;
            out += *p == 'n' ? '\n' : *p == 't' ? '\t' : *p == '0' ? '\0' : *p;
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
