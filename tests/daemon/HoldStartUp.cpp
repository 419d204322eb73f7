// Preloaded into the daemon by its process tests (LD_PRELOAD). Its initialiser runs among the shared
// libraries' own: after the executable's pre-initialisation functions and before main, where a slow
// library holds a start on a busy machine. With QUARNEL_HOLD_START_UP set to a path, it creates
// "<path>.held" and holds the start there until "<path>.release" exists, or for 20 s at most.

#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void holdStartUp()
{
    const char* base = std::getenv("QUARNEL_HOLD_START_UP");
    if (!base || !*base)
        return;
    const std::string held = std::string(base) + ".held";
    const std::string release = std::string(base) + ".release";
    const int fd = ::open(held.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 2000 && ::access(release.c_str(), F_OK) != 0; ++i)
        ::nanosleep(&step, nullptr);
}

} // namespace
