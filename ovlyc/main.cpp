// Program entry: chooses the mode from the first argument.
#include <cstdio>
#include <cstring>

namespace {

void _usage(const char *prog)
{
    std::printf("Usage: %s [options...] \r\n", prog);
    std::puts(" -h             Help\r");
    std::puts(" -f             Foreground mode(Default mode)\r");
    std::puts(" -d             Daemon mode\r");
    std::puts(" -c             Command mode\r");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        _usage(argv[0]);
        std::puts("\r\nRun default foreground mode\r");
    } else if (std::strcmp(argv[1], "--") != 0 && argv[1][0] == '-') {
        char mode = argv[1][1];
        if (mode != 'd' && mode != 'f' && mode != 'c') {
            _usage(argv[0]);
            return 0;
        }
    }
    // The modules and their loops are not built yet: nothing more to run.
    std::printf("ovlyc %s: no modules yet\r\n", "0.1.0");
    return 0;
}
