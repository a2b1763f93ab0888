#include "pxhost/output/terminal.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pxhost::output {

bool isTerminal(int fd) {
#if defined(_WIN32)
    // _isatty is true for every character device, NUL included: a console
    // is what answers GetConsoleMode.
    if (_isatty(fd) == 0) return false;
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) != 0;
#else
    return ::isatty(fd) != 0;
#endif
}

bool isTerminal(std::FILE *stream) { return stream != nullptr && isTerminal(fileno(stream)); }

} // namespace pxhost::output
