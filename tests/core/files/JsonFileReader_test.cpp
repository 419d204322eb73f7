/*
 * Tests readJsonFileBytes, which fills a byte array from a path that names a regular file, or a
 * link to one, no larger than a bound. Otherwise it returns false, empties the array and gives a
 * short reason. Each case makes its own entry at a fresh path and is read twice, with and without
 * the error text. A second test checks the default bound with a sparse file.
 */
#include "core/files/JsonFileReader.h"

#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using quarnel::core::files::kMaxJsonFileBytes;
using quarnel::core::files::readJsonFileBytes;
using quarnel::test::writeFile;

// Whatever stands at a path: the reader takes regular files as stored and refuses everything else
// without waiting on it or reading it without end.
TEST(JsonFileReader, ReadsRegularFilesAsStoredAndRefusesEverythingElse)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target.json"));
    const QByteArray stored = "{\"a\": \"x\ry\",\r\n \"b\": 1}\r\n";
    ASSERT_TRUE(writeFile(target, stored));
    // A small bound keeps the size cases cheap: 64 bytes pass, and 65 are refused with the bound
    // named in the reason.
    const qint64 bound = 64;

    struct Case {
        const char* name;
        std::function<bool(const QString&)> make;
        std::optional<QByteArray> read; // none: refused
        const char* reason;
    };
    const Case cases[] = {
        {"regular file, carriage returns kept", [&](const QString& p) { return writeFile(p, stored); }, stored, ""},
        {"empty file", [](const QString& p) { return writeFile(p, {}); }, QByteArray(), ""},
        {"link to a regular file", [&](const QString& p) { return QFile::link(target, p); }, stored, ""},
        {"exactly at the bound", [&](const QString& p) { return writeFile(p, QByteArray(bound, ' ')); },
         QByteArray(bound, ' '), ""},
        {"one byte past the bound", [&](const QString& p) { return writeFile(p, QByteArray(bound + 1, ' ')); },
         std::nullopt, "larger than 64 bytes"},
        {"missing", [](const QString&) { return true; }, std::nullopt, "No such file or directory"},
        {"dangling link", [&](const QString& p) { return QFile::link(dir.filePath(QStringLiteral("gone")), p); },
         std::nullopt, "No such file or directory"},
        {"directory", [](const QString& p) { return QDir().mkdir(p); }, std::nullopt, "not a regular file (directory)"},
        {"FIFO without a writer", quarnel::test::makeFifo, std::nullopt, "not a regular file (FIFO)"},
        {"link to /dev/zero", quarnel::test::linkToDevZero, std::nullopt, "not a regular file (character device)"},
    };
    // Each case gets its own numbered file, from case-0.json onward, so nothing one case made is
    // found by the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("case-%1.json").arg(n++));
        ASSERT_TRUE(c.make(path));
        // Seeded with bytes no case reads, so a pass shows the array was replaced and a refusal
        // shows it was emptied.
        QByteArray bytes = "left over";
        QString error;
        EXPECT_EQ(readJsonFileBytes(path, bytes, &error, bound), c.read.has_value());
        if (c.read) {
            EXPECT_EQ(bytes, *c.read);
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        } else {
            EXPECT_TRUE(bytes.isEmpty());
            EXPECT_EQ(error, QString::fromLatin1(c.reason));
        }
        // The error text is optional.
        EXPECT_EQ(readJsonFileBytes(path, bytes, nullptr, bound), c.read.has_value());
    }
}

TEST(JsonFileReader, TheDefaultBoundIs64MiB)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sparse: refused by its size, nothing of it is read.
    const QString path = dir.filePath(QStringLiteral("huge.json"));
    QFile file(path);
    // Resizing to one byte past kMaxJsonFileBytes makes a sparse file. 64 MiB is 67108864 bytes,
    // so the reason quotes that number.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(kMaxJsonFileBytes + 1));
    file.close();
    QByteArray bytes;
    QString error;
    EXPECT_FALSE(readJsonFileBytes(path, bytes, &error));
    EXPECT_EQ(error, QStringLiteral("larger than 67108864 bytes"));
}

} // namespace
