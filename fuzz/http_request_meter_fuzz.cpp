// The request meter of the HTTP listener against the HTTP server of Qt: the same bytes, cut into the
// same pieces, go to both, and the target aborts when Qt frames the bytes that the meter lets
// through differently from the meter (a request more or less, a body of another length).
//
// Input: four bytes that seed the pieces (0: the whole stream at once), then the stream.
#include "support/HttpFramingOracle.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Never destroyed: at exit Qt's own globals go first, and an application object destroyed after them
// would touch them.
QCoreApplication* g_app = nullptr;
quarnel::test::QtHttpFramingOracle* g_oracle = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_app = new QCoreApplication(*argc, *argv);
    g_oracle = new quarnel::test::QtHttpFramingOracle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    std::uint32_t seed = 0;
    std::memcpy(&seed, data, 4);
    const QByteArray stream(reinterpret_cast<const char*>(data + 4), qsizetype(size - 4));
    const QString disagreement =
        quarnel::test::framingDisagreement(*g_oracle, stream, quarnel::test::splitPieces(stream.size(), seed));
    if (!disagreement.isEmpty()) {
        std::fprintf(stderr, "meter and Qt disagree: %s\n", qPrintable(disagreement));
        std::abort();
    }
    return 0;
}
