/*
 * Tests that HttpRequestMeter measures each pipelined request on its own, refusing it with a
 * status once it passes maxRequestBytes or once its head breaks the strict form the meter
 * requires, whatever pieces the bytes arrive in. Helpers build POST and chunked streams and feed
 * them as a socket would, calling feed until each piece is taken. A shared table of head forms is
 * read through the meter by readWithMeter, first whole and then split by seeds, and the bodies and
 * accepted bytes must not change. The same table is run through a Qt framing oracle: every stream
 * the meter lets through must be framed as Qt frames it, and the refused forms are shown to be
 * framed otherwise by Qt alone.
 */
#include "api/http/HttpRequestMeter.h"

#include "support/HttpFramingOracle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quarnel::api::http::HttpRequestMeter;
using quarnel::api::http::HttpRequestMeterLimits;

// Sets only the byte limit; every other field of HttpRequestMeterLimits keeps its default.
HttpRequestMeterLimits limitOf(qint64 maxRequestBytes)
{
    HttpRequestMeterLimits limits;
    limits.maxRequestBytes = maxRequestBytes;
    return limits;
}

// The head is 52 bytes before the length digits and 4 after them, so post(0) is 57 bytes and
// post(200) is 259.
QByteArray post(qint64 bodySize)
{
    return "POST /v1/command HTTP/1.1\r\nHost: h\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n\r\n"
           + QByteArray(bodySize, 'x');
}

// A POST whose head and body are `total` bytes together.
QByteArray postOfTotal(qint64 total)
{
    // Starting from the body that would fit if the length had one digit, the loop shrinks it while
    // the extra digits push the total over. For total 1000: body starts at 943, post(943) is
    // 52+3+4+943 = 1002, and two steps down give post(941) = 1000 exactly.
    qint64 body = total - post(0).size();
    while (post(body).size() > total)
        --body;
    return post(body);
}

// Each chunk's size line is in hexadecimal, so 300 becomes "12c". The closing zero chunk and empty
// line end the body with no trailer fields.
QByteArray chunked(const std::vector<qint64>& chunkSizes)
{
    QByteArray out = "POST /v1/command HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qint64 size : chunkSizes)
        out += QByteArray::number(size, 16) + "\r\n" + QByteArray(size, 'y') + "\r\n";
    return out + "0\r\n\r\n";
}

// Feeds the stream in pieces of `piece` bytes, as a socket would deliver it, each piece until it
// is taken or refused; false once refused.
bool feedInPieces(HttpRequestMeter& meter, const QByteArray& stream, qsizetype piece)
{
    // The outer loop cuts the stream into pieces and stops at the first refusal. The inner loop is
    // needed because feed can take fewer bytes than offered, for instance when it stops at the end
    // of a head, so the rest of the same piece is offered again.
    for (qsizetype at = 0; at < stream.size() && !meter.refused(); at += piece) {
        const qsizetype end = std::min(at + piece, stream.size());
        for (qsizetype next = at; next < end && !meter.refused();)
            next += meter.feed(stream.constData() + next, end - next);
    }
    return !meter.refused();
}

// Each case runs three times, in pieces of 1, 7 and 4096 bytes; 4096 is larger than every stream
// here, so that run delivers each stream in one call.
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
    // pendingBytes is only checked for accepted cases, so -1 marks the refused ones. The case cut
    // to 120 bytes ends before any chunk data arrives, so its refusal can only come from the
    // announced size of 5000.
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
            HttpRequestMeter meter(limitOf(limit));
            EXPECT_EQ(feedInPieces(meter, c.stream, piece), c.accepted) << c.name << ", pieces of " << piece;
            // Every refusal on size is expected to carry 413, whichever piece size triggered it.
            if (!c.accepted) {
                EXPECT_EQ(meter.refusalStatus(), 413) << c.name;
            }
            // requestBytes counts only the request still in progress, so a stream whose requests
            // all ended reads 0 and not the stream's length.
            if (c.accepted) {
                EXPECT_EQ(meter.requestBytes(), c.pendingBytes) << c.name << ", pieces of " << piece;
            }
        }
    }
}

// With a limit of 100, post(200) has a 59-byte head announcing 200 more bytes. The head's
// "\r\n\r\n" starts at index 55, so feed returns 58: the byte that completes the head and
// announces the body is the one refused, and it is not taken.
TEST(HttpRequestMeter, StaysRefusedOnceOverTheLimit)
{
    HttpRequestMeter meter(limitOf(100));
    const QByteArray big = post(200);
    // Refused on the head's last byte, which announces the body.
    EXPECT_EQ(meter.feed(big.constData(), 100), big.indexOf("\r\n\r\n") + 3);
    EXPECT_EQ(meter.refusalStatus(), 413);
    const QByteArray next = post(0);
    // Once refused, the meter takes nothing more, even a request that would fit on its own.
    EXPECT_EQ(meter.feed(next.constData(), next.size()), 0);
    EXPECT_TRUE(meter.refused());
}

} // namespace

namespace {

using quarnel::test::FramingReading;
using quarnel::test::framingDisagreement;
using quarnel::test::QtHttpFramingOracle;
using quarnel::test::readWithMeter;
using quarnel::test::splitPieces;

// One request between two plain GETs, so that both a request read too short and one read too long
// show in what comes after it.
QByteArray between(const QByteArray& request)
{
    // A short read leaves part of the middle request in front of "GET /after", and a long read
    // swallows part of "GET /after"; either shifts the body list away from {0, n, 0}.
    return "GET /before HTTP/1.1\r\nHost: h\r\n\r\n" + request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Builds a GET with count fields named X-F0, X-F1 and so on; 100 of them are read, and 101 are
// refused with 431.
QByteArray withFields(int count)
{
    QByteArray head = "GET /c HTTP/1.1\r\n";
    for (int i = 0; i < count; ++i)
        head += "X-F" + QByteArray::number(i) + ": v\r\n";
    return head + "\r\n";
}

// status and error are the refusal the meter must give. bodies lists the body length of each
// request read in order, so {0, 5, 0} is /before, the form and /after, while {0} means only
// /before was read before the form was refused.
struct HeadForm {
    const char* name;
    QByteArray request;
    // 0 when the stream is read to its end, with these body lengths.
    int status;
    const char* error;
    std::vector<qint64> bodies;
};

// Built once and shared by the strict-reading test and the Qt agreement test, so both are held to
// the same forms.
const std::vector<HeadForm>& headForms()
{
    static const std::vector<HeadForm> forms = {
        {"Content-Length body", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nZZZZZ", 0, "", {0, 5, 0}},
        {"Content-Length with blanks around it", "POST /c HTTP/1.1\r\nContent-Length: \t5 \r\n\r\nZZZZZ", 0, "", {0, 5, 0}},
        {"Content-Length with leading zeros", "POST /c HTTP/1.1\r\ncontent-length: 005\r\n\r\nZZZZZ", 0, "", {0, 5, 0}},
        {"Content-Length 0", "POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "", {0, 0, 0}},
        {"chunked body", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZ\r\nA\r\nZZZZZZZZZZ\r\n0\r\n\r\n", 0, "", {0, 15, 0}},
        {"chunked in capitals", "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 0, "", {0, 5, 0}},
        {"chunk extensions", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nZZZZZ\r\n00;x\r\n\r\n", 0, "", {0, 5, 0}},
        {"empty lines before a request line", "\r\n\r\nGET /c HTTP/1.1\r\n\r\n", 0, "", {0, 0, 0}},
        {"HTTP/1.0", "POST /c HTTP/1.0\r\nContent-Length: 2\r\n\r\nZZ", 0, "", {0, 2, 0}},
        {"100 fields", withFields(100), 0, "", {0, 0, 0}},
        {"empty field value and bytes beyond ASCII", "GET /c HTTP/1.1\r\nX-E:\r\nX-U: \xc3\xa4\t\xff\r\n\r\n", 0, "", {0, 0, 0}},
        {"Expect 100-continue", "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nZZZ", 0, "", {0, 3, 0}},
        {"an expectation HTTP/1.0 does not have", "POST /c HTTP/1.0\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nZZZ", 0, "", {0, 3, 0}},

        {"folded Content-Length", "POST /c HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nZZZZZ", 400, "obsolete_line_folding", {0}},
        {"folded Transfer-Encoding", "POST /c HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 400, "obsolete_line_folding", {0}},
        {"folded field", "GET /c HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", 400, "obsolete_line_folding", {0}},
        {"white space before the first field", "GET /c HTTP/1.1\r\n X-A: a\r\n\r\n", 400, "obsolete_line_folding", {0}},
        {"two Content-Length, large then 0", "POST /c HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nZZZZZ", 400, "duplicate_content_length", {0}},
        {"two equal Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nZZZZZ", 400, "duplicate_content_length", {0}},
        {"Content-Length with a sign", "POST /c HTTP/1.1\r\nContent-Length: +5\r\n\r\nZZZZZ", 400, "invalid_content_length", {0}},
        {"negative Content-Length", "POST /c HTTP/1.1\r\nContent-Length: -5\r\n\r\nZZZZZ", 400, "invalid_content_length", {0}},
        {"hexadecimal Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 0x5\r\n\r\nZZZZZ", 400, "invalid_content_length", {0}},
        {"Content-Length list", "POST /c HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nZZZZZ", 400, "invalid_content_length", {0}},
        {"empty Content-Length", "POST /c HTTP/1.1\r\nContent-Length:\r\n\r\nZZZZZ", 400, "invalid_content_length", {0}},
        {"Content-Length and a NUL", QByteArray("POST /c HTTP/1.1\r\nContent-Length: 5\0\r\n\r\nZZZZZ", 42), 400, "malformed_header", {0}},
        {"Transfer-Encoding after Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 400, "content_length_with_transfer_encoding", {0}},
        {"Content-Length after Transfer-Encoding", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 400, "content_length_with_transfer_encoding", {0}},
        {"unknown transfer coding", "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nZZZZZ", 501, "unsupported_transfer_encoding", {0}},
        {"a coding before chunked", "POST /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 501, "unsupported_transfer_encoding", {0}},
        {"a word holding chunked", "POST /c HTTP/1.1\r\nTransfer-Encoding: xchunkedx\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 501, "unsupported_transfer_encoding", {0}},
        {"two Transfer-Encoding fields", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\n\r\n", 501, "unsupported_transfer_encoding", {0}},
        {"bare line feeds", "POST /c HTTP/1.1\nContent-Length: 5\n\nZZZZZ", 400, "malformed_request_line", {0}},
        {"bare line feed after a field", "POST /c HTTP/1.1\r\nContent-Length: 5\n\r\nZZZZZ", 400, "malformed_header", {0}},
        {"bare carriage return in a value", "GET /c HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400, "malformed_header", {0}},
        {"white space before the colon", "POST /c HTTP/1.1\r\nContent-Length : 5\r\n\r\nZZZZZ", 400, "malformed_header", {0}},
        {"field without a colon", "GET /c HTTP/1.1\r\nX-A\r\n\r\n", 400, "malformed_header", {0}},
        {"101 fields", withFields(101), 431, "header_too_large", {0}},
        {"blank in the target", "GET /c d HTTP/1.1\r\n\r\n", 400, "malformed_request_line", {0}},
        {"NUL in the target", QByteArray("GET /c\0d HTTP/1.1\r\n\r\n", 21), 400, "malformed_request_line", {0}},
        {"HTTP/2.0", "GET /c HTTP/2.0\r\n\r\n", 505, "http_version_not_supported", {0}},
        {"HTTP/0.9", "GET /c HTTP/0.9\r\n\r\n", 505, "http_version_not_supported", {0}},
        {"HTTP/1.5", "GET /c HTTP/1.5\r\nHost: h\r\n\r\n", 505, "http_version_not_supported", {0}},
        {"HTTP/1.9", "POST /c HTTP/1.9\r\nContent-Length: 5\r\n\r\nZZZZZ", 505, "http_version_not_supported", {0}},
        {"a minor version of two digits", "GET /c HTTP/1.10\r\n\r\n", 400, "malformed_request_line", {0}},
        {"a version without its minor", "GET /c HTTP/1\r\n\r\n", 400, "malformed_request_line", {0}},
        {"another protocol", "GET /c HTTQ/1.1\r\n\r\n", 400, "malformed_request_line", {0}},
        {"no version", "GET /c\r\n\r\n", 400, "malformed_request_line", {0}},
        {"an expectation other than 100-continue", "POST /c HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nZZZ", 417, "expectation_failed", {0}},
        {"chunk size with 0x", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nZZZZZ\r\n0\r\n\r\n", 400, "invalid_chunked_body", {0}},
        {"chunk size after a blank", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nZZZZZ\r\n0\r\n\r\n", 400, "invalid_chunked_body", {0}},
        {"negative chunk size", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nZZZZZ\r\n0\r\n\r\n", 400, "invalid_chunked_body", {0}},
        {"chunk data without its line end", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZXY0\r\n\r\n", 400, "invalid_chunked_body", {0}},
        {"trailer field", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\nX-T: 1\r\n\r\n", 400, "invalid_chunked_body", {0}},
        {"chunk lines ending in bare line feeds", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\nZZZZZ\n0\n\n", 400, "invalid_chunked_body", {0}},
        {"chunk extension past its bound", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + QByteArray(300, 'e') + "\r\nZZZZZ\r\n0\r\n\r\n", 400, "invalid_chunked_body", {0}},
    };
    return forms;
}

// The whole stream is first read in one piece to set the expected result, and then each of seeds 1
// to 8 splits it differently and must match both the bodies and the count of accepted bytes.
TEST(HttpRequestMeter, ReadsHeadsStrictlyAndRefusesBeforeTheBody)
{
    for (const HeadForm& form : headForms()) {
        const QByteArray stream = between(form.request);
        const FramingReading reading = readWithMeter(stream, {stream.size()});
        EXPECT_EQ(reading.refusalStatus, form.status) << form.name;
        EXPECT_EQ(reading.refusalError.toStdString(), form.error) << form.name;
        EXPECT_EQ(reading.bodies, form.bodies) << form.name;
        // Chunked forms are skipped because their heads are well formed and the refusal comes from
        // the body. For every other refused form, the bytes accepted must stop before the end of
        // the form's own head, found by searching from where the form begins after "GET /before".
        if (form.status != 0 && !form.request.contains("chunked\r\n\r\n")) {
            // Nothing after the head was taken.
            EXPECT_LT(reading.acceptedBytes, stream.indexOf("\r\n\r\n", stream.indexOf(form.request)) + 4) << form.name;
        }
        // Whatever the pieces.
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            const FramingReading pieces = readWithMeter(stream, splitPieces(stream.size(), seed));
            EXPECT_EQ(pieces.bodies, reading.bodies) << form.name << ", split " << seed;
            EXPECT_EQ(pieces.acceptedBytes, reading.acceptedBytes) << form.name << ", split " << seed;
        }
    }
}

// What the listener acts on beyond the framing; known from the end of each head, before any of
// its body is taken. Methods are case-sensitive: "head" is no HEAD.
TEST(HttpRequestMeter, TellsWhetherTheConnectionEndsAndWhetherTheClientWaitsForContinue)
{
    // headMethod defaults to false, so only the HEAD rows spell it out.
    const struct {
        const char* name;
        QByteArray head;
        bool closes;
        bool expectsContinue;
        bool headMethod = false;
    } cases[] = {
        {"HTTP/1.1", "GET /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
        {"HEAD", "HEAD /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false, true},
        {"HEAD after empty lines", "\r\n\r\nHEAD /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false, true},
        {"a method that starts with HEAD", "HEADS /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
        {"a method shorter than HEAD", "HEA /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
        {"head in small letters", "head /c HTTP/1.1\r\nHost: h\r\n\r\n", false, false},
        {"Connection: close", "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", true, false},
        {"close among other options, in capitals", "GET /c HTTP/1.1\r\nConnection: Upgrade ,CLOSE\r\n\r\n", true, false},
        {"close in a second Connection field", "GET /c HTTP/1.1\r\nConnection: te\r\nconnection: close\r\n\r\n", true, false},
        {"a word holding close", "GET /c HTTP/1.1\r\nConnection: closed\r\n\r\n", false, false},
        {"HTTP/1.0", "GET /c HTTP/1.0\r\n\r\n", true, false},
        {"HTTP/1.0 with keep-alive", "GET /c HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, false},
        {"100-continue with a body", "POST /c HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", false, true},
        {"100-continue with a chunked body", "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", false, true},
        {"100-continue without a body", "POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, false},
        {"100-continue on HTTP/1.0", "POST /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false},
    };
    for (const auto& c : cases) {
        // Built with default limits, since no case here comes near a size bound.
        HttpRequestMeter meter;
        // A request before it that says otherwise leaves nothing behind.
        const QByteArray before = "GET /b HTTP/1.1\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nZ";
        const QByteArray stream = before + c.head + "ZZZ";
        qint64 at = 0;
        // Up to three calls: one ends at the first head, one takes its one-byte body "Z", and one
        // reaches the end of the second head. The check below shows the last call stops there and
        // leaves the following "ZZZ" untaken.
        for (int n = 0; n < 3 && !meter.refused(); ++n)
            at += meter.feed(stream.constData() + at, stream.size() - at);
        ASSERT_FALSE(meter.refused()) << c.name;
        // Stopped at the end of the head: the body is taken by the next call.
        EXPECT_EQ(at, before.size() + c.head.size()) << c.name;
        // Both heads are counted, and lastHead describes only the second.
        EXPECT_EQ(meter.completedHeads(), 2) << c.name;
        EXPECT_EQ(meter.lastHead().closesConnection, c.closes) << c.name;
        EXPECT_EQ(meter.lastHead().expectsContinue, c.expectsContinue) << c.name;
        EXPECT_EQ(meter.lastHead().headMethod, c.headMethod) << c.name;
    }
}

// The property that keeps the size limit whole: every byte the meter lets through is framed by Qt
// exactly as the meter framed it, whatever pieces the bytes come in.
TEST(HttpRequestMeter, AgreesWithQtOnWhereEveryRequestEnds)
{
    // The oracle is created once and reused for every form and split.
    QtHttpFramingOracle oracle;
    for (const HeadForm& form : headForms()) {
        const QByteArray stream = between(form.request);
        // Seeds 0 to 6 are used here, while the strict-reading test uses 1 to 8. An empty string
        // from framingDisagreement means the meter and Qt ended every request at the same byte.
        for (std::uint32_t seed = 0; seed <= 6; ++seed) {
            const QString disagreement = framingDisagreement(oracle, stream, splitPieces(stream.size(), seed));
            EXPECT_TRUE(disagreement.isEmpty()) << form.name << ", split " << seed << ": " << disagreement.toStdString();
        }
    }
}

// The oracle itself can tell: fed past the meter, the forms Qt reads its own way come out framed
// differently.
TEST(HttpRequestMeter, QtFramesTheRefusedFormsItsOwnWay)
{
    // naive holds the bodies {0, 5, 0} that a reader taking each form at face value would produce.
    // Qt must come out different for each case; this shows the oracle can notice a disagreement.
    QtHttpFramingOracle oracle;
    const struct {
        const char* name;
        QByteArray request;
        std::vector<qint64> naive;
    } cases[] = {
        {"two Content-Length", "POST /c HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nZZZZZ", {0, 5, 0}},
        {"trailer field", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nZZZZZ\r\n0\r\nX-T: 1\r\n\r\n", {0, 5, 0}},
        {"white space before the colon", "POST /c HTTP/1.1\r\nContent-Length : 5\r\n\r\nZZZZZ", {0, 5, 0}},
        {"Content-Length past the 100th field", withFields(101).chopped(2) + "Content-Length: 5\r\n\r\nZZZZZ", {0, 5, 0}},
    };
    for (const auto& c : cases) {
        const QByteArray stream = between(c.request);
        // The stream is served in one piece, without the meter in front of it, so Qt alone decides
        // where each request ends.
        const auto outcome = oracle.serve(stream, {stream.size()}, stream.size());
        EXPECT_NE(outcome.bodies, c.naive) << c.name;
    }
}

} // namespace
