#include "api/http/SharedAnswer.h"

#include <gtest/gtest.h>

namespace {

using quarnel::api::http::SharedAnswer;

// A body is built once per generation of its data, and its bytes, whole, are found as a shared
// answer's while it is the one held; the old bytes live on for whoever still holds them.
TEST(SharedAnswer, IsBuiltOncePerChangeAndFoundByItsBytes)
{
    int builds = 0;
    const auto build = [&] { return QByteArray(100'000, char('a' + builds++)); };
    QByteArray first;
    {
        SharedAnswer answer;
        first = answer.body(7, build);
        EXPECT_EQ(answer.body(7, build).constData(), first.constData());
        EXPECT_EQ(builds, 1);
        ASSERT_NE(SharedAnswer::find(first.constData(), first.size()), nullptr);
        EXPECT_EQ(SharedAnswer::find(first.constData(), first.size() - 1), nullptr) << "a part of it";
        QByteArray copy = first;
        copy.detach();
        EXPECT_EQ(SharedAnswer::find(copy.constData(), copy.size()), nullptr) << "the same text, other bytes";

        const QByteArray second = answer.body(8, build);
        EXPECT_EQ(builds, 2);
        EXPECT_EQ(second.front(), 'b');
        EXPECT_EQ(SharedAnswer::find(first.constData(), first.size()), nullptr) << "no longer the one held";
        EXPECT_NE(SharedAnswer::find(second.constData(), second.size()), nullptr);
        EXPECT_EQ(first, QByteArray(100'000, 'a'));
    }
    EXPECT_EQ(SharedAnswer::find(first.constData(), first.size()), nullptr) << "gone with its answer";
}

} // namespace
