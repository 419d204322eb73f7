#include "api/http/HttpRequestMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quarnel::api::http::HttpRequestMeter;

QByteArray post(qint64 bodySize)
{
    return "POST /v1/command HTTP/1.1\r\nHost: h\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n"
           + QByteArray(bodySize, 'x');
}

// A POST whose head and body are `total` bytes together.
QByteArray postOfTotal(qint64 total)
{
    qint64 body = total - post(0).size();
    while (post(body).size() > total)
        --body;
    return post(body);
}

QByteArray chunked(const std::vector<qint64>& chunkSizes)
{
    QByteArray out = "POST /v1/command HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qint64 size : chunkSizes)
        out += QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'y') + "\r\n";
    return out + "0\r\n\r\n";
}

// Feeds the stream in pieces of `piece` bytes, as a socket would deliver it.
bool feedInPieces(HttpRequestMeter& meter, const QByteArray& stream, qsizetype piece)
{
    bool ok = true;
    for (qsizetype at = 0; at < stream.size() && ok; at += piece)
        ok = meter.feed(stream.constData() + at, std::min(piece, stream.size() - at));
    return ok;
}

TEST(HttpRequestMeter, EachRequestIsMeasuredOnItsOwnWhateverThePieces)
{
    const qint64 limit = 1000;
    struct Case {
        const char* name;
        QByteArray stream;
        bool accepted;
        // Bytes of the unfinished request at the end (0 when every request ended).
        qint64 pendingBytes;
    };
    const std::vector<Case> cases = {
        {"a request of exactly the limit", postOfTotal(limit), true, 0},
        {"one byte over the limit, refused on its head alone", postOfTotal(limit + 1), false, -1},
        {"pipelined requests each below the limit", post(600) + post(600) + post(600), true, 0},
        {"GET without a body", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", true, 0},
        {"line breaks before a request line count but do not end a head", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", true, 0},
        {"a head that never ends", QByteArray(limit + 1, 'h'), false, -1},
        {"chunked body below the limit", chunked({300, 300}) + chunked({300}), true, 0},
        {"chunked body that grows past the limit", chunked({400, 400, 400}), false, -1},
        {"a chunk announced past the limit", chunked({5000}).left(120), false, -1},
        {"a chunk size beyond 64 bits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false, -1},
        {"a content length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, -1},
        {"header names in any case", "POST / HTTP/1.1\r\ncontent-LENGTH: 5000\r\n\r\n", false, -1},
        {"an unfinished body is pending", post(100).left(post(100).size() - 40), true, post(100).size() - 40},
    };
    for (const Case& c : cases) {
        for (qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096)}) {
            HttpRequestMeter meter(limit);
            EXPECT_EQ(feedInPieces(meter, c.stream, piece), c.accepted) << c.name << ", pieces of " << piece;
            EXPECT_EQ(meter.exceeded(), !c.accepted) << c.name;
            if (c.accepted) {
                EXPECT_EQ(meter.requestBytes(), c.pendingBytes) << c.name << ", pieces of " << piece;
            }
        }
    }
}

TEST(HttpRequestMeter, StaysRefusedOnceOverTheLimit)
{
    HttpRequestMeter meter(100);
    EXPECT_FALSE(meter.feed(post(200).constData(), 60));
    const QByteArray next = post(0);
    EXPECT_FALSE(meter.feed(next.constData(), next.size()));
}

} // namespace
