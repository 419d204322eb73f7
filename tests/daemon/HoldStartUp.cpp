// Preloaded into the daemon by its process tests (LD_PRELOAD). Its initialiser runs among the shared
// libraries' own: after the executable's pre-initialisation functions and before main, where a slow
// library holds a start on a busy machine. With QUARNEL_HOLD_START_UP set to a path, it creates
// "<path>.held" and holds the start there until "<path>.release" exists, or for 20 s at most.

#include "../support/HoldPoint.h"

#include <cstdlib>

namespace {

[[gnu::constructor]] void holdStartUp()
{
    const char* base = std::getenv("QUARNEL_HOLD_START_UP");
    if (!base || !*base)
        return;
    quarnel::test::holdUntilReleased(base);
}

} // namespace
