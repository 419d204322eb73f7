#pragma once

// The hold that the libraries the suites preload into the daemon share: with `base` a path, creates
// "<base>.held" so that the test sees the daemon has arrived, then holds the calling thread until the
// test creates "<base>.release", or for 20 s at most, so that a test that dies never leaves a daemon
// held for good. Plain C and POSIX only: it runs before main, or inside a system call's wrapper.

#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace quarnel::test {

inline void holdUntilReleased(const char* base)
{
    const std::string held = std::string(base) + ".held";
    const std::string release = std::string(base) + ".release";
    const int fd = ::open(held.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    const timespec step{0, 10 * 1000 * 1000};
    for (int i = 0; i < 2000 && ::access(release.c_str(), F_OK) != 0; ++i)
        ::nanosleep(&step, nullptr);
}

} // namespace quarnel::test
