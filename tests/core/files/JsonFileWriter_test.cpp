#include "core/files/JsonFileWriter.h"

#include "core/files/JsonParser.h"
#include "support/SyncSeam.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using quarnel::core::files::appendToFile;
using quarnel::core::files::jsonFileBytes;
using quarnel::core::files::parseJson;
using quarnel::core::files::replaceFileAtomically;
using quarnel::core::files::resolveFolderOnce;
using quarnel::test::readFile;
using quarnel::test::SyncCall;
using quarnel::test::SyncSeam;

QString hex(const QString& text)
{
    QStringList units;
    for (const QChar c : text)
        units << QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return units.join(QLatin1Char(' '));
}

// Every UTF-16 unit, lone surrogates included, alone, at the start and end of a text and in the middle
// of one, as a value and as a key, and characters beyond the first plane next to U+FEFF: what the
// writer wrote, the reader the start uses gives back unit for unit. The texts are given as JSON
// escapes, which name each unit exactly (and are read far faster than 65,536 objects are built).
TEST(JsonFileWriter, EveryTextReadsBackAsWrittenWhereverItsCharactersStand)
{
    QByteArray text = "[";
    QByteArray middle = "\"x";
    for (uint unit = 0; unit <= 0xFFFF; ++unit) {
        const QByteArray c = "\\u" + QByteArray::number(unit, 16).rightJustified(4, '0');
        const QByteArray alone = "\"" + c + "\"";
        const QByteArray ends = "\"" + c + "x" + c + "\"";
        text += "{" + alone + ": " + alone + ", " + ends + ": " + ends + "},\n";
        middle += c + "x";
    }
    for (const char* more : {R"(\ud800\udc00)", R"(\ud83d\ude00)", R"(\ud83f\udffe)", R"(\udbff\udfff)",
                             R"(\ufeff\ufeffx)", R"(\u0000\ufeff)", R"(\\\"\ufeff)"}) {
        const QByteArray start = QByteArray("\"\\ufeff") + more + "\"";
        const QByteArray end = QByteArray("\"") + more + "\\ufeff\"";
        text += "{" + start + ": " + end + ", " + end + ": " + start + "},\n";
    }
    text += middle + "\"]";
    QJsonParseError error;
    const QJsonDocument written = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();

    const QJsonDocument read = parseJson(jsonFileBytes(written), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    ASSERT_EQ(read.array().size(), written.array().size());
    if (read == written)
        return;
    int failures = 0;
    for (qsizetype i = 0; i < written.array().size() && failures < 10; ++i) {
        if (read.array().at(i) == written.array().at(i))
            continue;
        ++failures;
        const QJsonValue w = written.array().at(i), r = read.array().at(i);
        ADD_FAILURE() << "written [" << hex(w.isObject() ? w.toObject().keys().join(QLatin1Char('|')) : w.toString()).left(120).toStdString()
                      << "], read [" << hex(r.isObject() ? r.toObject().keys().join(QLatin1Char('|')) : r.toString()).left(120).toStdString()
                      << "]";
    }
}

// U+FEFF is written as its escape, plain JSON, wherever it stands; everything else as Qt's writer
// writes it.
TEST(JsonFileWriter, TheByteOrderMarkIsWrittenEscaped)
{
    const QJsonObject object{{QStringLiteral("k"), QStringLiteral("\uFEFFserial")},
                             {QStringLiteral("\uFEFFk"), QStringLiteral("a\uFEFF/é\u0001")}};
    EXPECT_EQ(jsonFileBytes(QJsonDocument(object)),
              QByteArray("{\n"
                         "    \"k\": \"\\ufeffserial\",\n"
                         "    \"\\ufeffk\": \"a\\ufeff/\xC3\xA9\\u0001\"\n"
                         "}\n"));
}

// A save is done when the disk says so: the new file synced, renamed over the old one, then the
// folder synced, each result checked. A sync that fails fails the save with the system's cause
// naming the file once; a failed sync of the file leaves the old file whole and no temporary file.
TEST(JsonFileWriter, ASaveIsDoneOnlyOnceTheFileAndThenItsFolderAreSynced)
{
    enum class Failing { Nothing, File, Folder };
    struct Case {
        const char* name;
        Failing failing;
        QString reason; // %1: the file
        bool replaced;  // the new bytes are under the file's name afterwards
    };
    const Case cases[] = {
        {"nothing fails", Failing::Nothing, QString(), true},
        {"the file's sync fails", Failing::File, QStringLiteral("cannot sync \"%1\": Input/output error"), false},
        // The rename is made: the new file is in place, but not known to be on disk.
        {"the folder's sync fails", Failing::Folder,
         QStringLiteral("cannot sync the folder of \"%1\": Input/output error"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("runtime_rules.json"));
        ASSERT_TRUE(quarnel::test::writeFile(file, "old"));
        ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        struct Seen {
            bool folder;
            QString path;
            QByteArray fileHolds; // under the file's name when the sync came
        };
        std::vector<Seen> seen;
        QString reason;
        bool saved = false;
        {
            SyncSeam seam([&](const SyncCall& call) {
                if (!call.path.startsWith(dir.path()))
                    return 0;
                seen.push_back({call.folder, call.path, readFile(file)});
                const bool fails = (c.failing == Failing::File && !call.folder) || (c.failing == Failing::Folder && call.folder);
                return fails ? EIO : 0;
            });
            saved = replaceFileAtomically(file, "new", &reason);
        }
        EXPECT_EQ(saved, c.failing == Failing::Nothing);
        EXPECT_EQ(reason, c.reason.isEmpty() ? QString() : c.reason.arg(file));
        EXPECT_EQ(readFile(file), c.replaced ? QByteArray("new") : QByteArray("old"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("runtime_rules.json")});
        // The file keeps the mode of the one it replaced.
        EXPECT_EQ(QFileInfo(file).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup);

        // The temporary file beside the target, before the rename; the folder after it.
        ASSERT_GE(seen.size(), 1u);
        EXPECT_FALSE(seen[0].folder);
        EXPECT_TRUE(seen[0].path.startsWith(file + u'.')) << seen[0].path.toStdString();
        EXPECT_EQ(seen[0].fileHolds, "old");
        if (c.failing == Failing::File) {
            EXPECT_EQ(seen.size(), 1u) << "nothing after a failed sync of the file";
            continue;
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[1].folder);
        EXPECT_EQ(seen[1].path, dir.path());
        EXPECT_EQ(seen[1].fileHolds, "new") << "the folder is synced after the rename";
    }
}

// Steps that fail before the sync, each with the system's cause and the file named once; the old
// file stays whole and nothing is left beside it.
TEST(JsonFileWriter, AFailedWriteNamesTheFileAndTheSystemsCauseAndLeavesTheOldFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("runtime_mappings.json"));
    struct Case {
        const char* name;
        QString path;
        QString reason;
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("taken")));
    const QString taken = dir.filePath(QStringLiteral("taken"));
    const QString missing = dir.filePath(QStringLiteral("missing/x.json"));
    const Case cases[] = {
        {"a directory in the file's place", taken,
         QStringLiteral("cannot open \"%1\" for writing: Is a directory").arg(taken)},
        {"a folder that is not there", missing,
         QStringLiteral("cannot open \"%1\" for writing: No such file or directory").arg(missing)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString reason;
        EXPECT_FALSE(replaceFileAtomically(c.path, "new", &reason));
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("taken")});
    EXPECT_TRUE(QDir(taken).isEmpty());
}

// A symbolic link in the file's place is written through, as far as it leads, and stays a link; a
// dangling one makes its target.
TEST(JsonFileWriter, ALinkInTheFilesPlaceIsWrittenThrough)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
    ASSERT_TRUE(quarnel::test::writeFile(dir.filePath(QStringLiteral("elsewhere/real.json")), "old"));
    struct Case {
        const char* name;
        QString link;
        QByteArray target; // as the link holds it
        QString written;
    };
    const Case cases[] = {
        {"relative, to a file", QStringLiteral("relative.json"), "elsewhere/real.json", QStringLiteral("elsewhere/real.json")},
        {"absolute, dangling", QStringLiteral("absolute.json"), QFile::encodeName(dir.filePath(QStringLiteral("elsewhere/new.json"))),
         QStringLiteral("elsewhere/new.json")},
        {"to a link", QStringLiteral("chain.json"), "relative.json", QStringLiteral("elsewhere/real.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString link = dir.filePath(c.link);
        ASSERT_EQ(::symlink(c.target.constData(), QFile::encodeName(link).constData()), 0);
        QString reason;
        ASSERT_TRUE(replaceFileAtomically(link, c.name, &reason)) << reason.toStdString();
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(readFile(dir.filePath(c.written)), c.name);
    }
}

// A folder resolved once is the folder written, whatever its path names later: a link re-pointed
// to another folder, or the folder moved aside and another put in its place.
TEST(JsonFileWriter, AFolderResolvedOnceIsWrittenWhateverItsPathNamesLater)
{
    struct Case {
        const char* name;
        bool link; // the path is a link to the folder; else the folder itself
    };
    for (const Case& c : {Case{"the link re-pointed", true}, Case{"the folder moved aside and another put back", false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("config"));
        const QString resolved = dir.filePath(QStringLiteral("resolved"));
        // What the path names afterwards.
        const QString other = c.link ? dir.filePath(QStringLiteral("other")) : path;
        ASSERT_TRUE(QDir().mkpath(c.link ? resolved : path));
        if (c.link) {
            ASSERT_TRUE(QDir().mkpath(other));
            ASSERT_TRUE(QFile::link(resolved, path));
        }
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        QString reason;
        ASSERT_TRUE(resolveFolderOnce(path, fd, &reason)) << reason.toStdString();
        // Closing what the caller holds changes nothing.
        ::close(fd);
        if (c.link) {
            ASSERT_TRUE(QFile::remove(path));
            ASSERT_TRUE(QFile::link(other, path));
        } else {
            ASSERT_TRUE(QDir().rename(path, resolved));
            ASSERT_TRUE(QDir().mkpath(path));
        }
        // Spelt another way, the same folder.
        ASSERT_TRUE(replaceFileAtomically(path + QStringLiteral("/./runtime_rules.json"), "rules", &reason)) << reason.toStdString();
        ASSERT_TRUE(appendToFile(path + QStringLiteral("/mapping_audit.log"), "line\n", &reason)) << reason.toStdString();
        EXPECT_EQ(readFile(resolved + QStringLiteral("/runtime_rules.json")), "rules");
        EXPECT_EQ(readFile(resolved + QStringLiteral("/mapping_audit.log")), "line\n");
        EXPECT_TRUE(QDir(other).isEmpty());
        // Any other folder is written by its path.
        ASSERT_TRUE(replaceFileAtomically(dir.filePath(QStringLiteral("x.json")), "x", &reason)) << reason.toStdString();
        EXPECT_EQ(readFile(dir.filePath(QStringLiteral("x.json"))), "x");
    }
}

} // namespace
