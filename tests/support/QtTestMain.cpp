/*
 * Runs the binary's gtest cases with a Qt core application and the log handler installed.
 */
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "core/logging/LogHandler.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Made after gtest strips its own flags from argc and argv, so Qt sees only the rest.
    QCoreApplication app(argc, argv);
    quarnel::core::logging::installLogHandler();
    return RUN_ALL_TESTS();
}
