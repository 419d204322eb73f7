// Preloaded into the daemon by the black-box suite (LD_PRELOAD) to hold a stop halfway, where a
// supervisor's SIGKILL may find it. With QUARNEL_HOLD_AFTER_SAVE set to a path, the first rename
// that puts a file named device_tree.json in place (the commit of an atomic save) is made, then
// "<path>.held" is created and the calling thread held there until "<path>.release" exists, or for
// 20 s at most.

#include "../support/HoldPoint.h"

#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

namespace {

bool namesTheTree(const char* path)
{
    const char* base = std::strrchr(path, '/');
    return std::strcmp(base ? base + 1 : path, "device_tree.json") == 0;
}

void holdOnce(const char* target, int result)
{
    static bool held = false;
    const char* base = std::getenv("QUARNEL_HOLD_AFTER_SAVE");
    if (held || result != 0 || !base || !*base || !namesTheTree(target))
        return;
    held = true;
    quarnel::test::holdUntilReleased(base);
}

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept
{
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    const int result = next(from, to);
    holdOnce(to, result);
    return result;
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    using RenameAt = int (*)(int, const char*, int, const char*);
    static const auto next = reinterpret_cast<RenameAt>(::dlsym(RTLD_NEXT, "renameat"));
    const int result = next(fromDir, from, toDir, to);
    holdOnce(to, result);
    return result;
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept
{
    using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto next = reinterpret_cast<RenameAt2>(::dlsym(RTLD_NEXT, "renameat2"));
    const int result = next(fromDir, from, toDir, to, flags);
    holdOnce(to, result);
    return result;
}
