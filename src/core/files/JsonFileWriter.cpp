#include "core/files/JsonFileWriter.h"

#include <QJsonArray>
#include <QSaveFile>

namespace quarnel::core::files {

QByteArray jsonFileBytes(const QJsonDocument& document)
{
    QByteArray bytes = document.toJson(QJsonDocument::Indented);
    // The writer puts nothing but ASCII outside strings, and in UTF-8 these three bytes encode
    // U+FEFF and nothing else, so each of them is the character inside a key or a value.
    static const QByteArray raw("\xEF\xBB\xBF");
    if (bytes.contains(raw))
        bytes.replace(raw, QByteArrayLiteral("\\ufeff"));
    return bytes;
}

QByteArray jsonText(const QJsonValue& value)
{
    // Qt writes no bare value as a document: it goes in an array, whose brackets are then dropped.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

bool replaceFileAtomically(const QString& path, const QByteArray& bytes, QString* reason,
                           std::optional<QFileDevice::Permissions> permissions)
{
    const auto fail = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open \"%1\" for writing: %2").arg(path, file.errorString()));
    // A write the disk takes only in part is followed by one for the rest, which then fails with the
    // cause: Qt reports a short write without one.
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + written, bytes.size() - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != bytes.size()) {
        const QString why = file.error() != QFileDevice::NoError
            ? file.errorString()
            : QStringLiteral("wrote %1 of %2 bytes").arg(written).arg(bytes.size());
        file.cancelWriting();
        return fail(QStringLiteral("cannot write \"%1\": %2").arg(path, why));
    }
    if (permissions)
        file.setPermissions(*permissions);
    if (!file.commit())
        return fail(QStringLiteral("cannot commit \"%1\": %2").arg(path, file.errorString()));
    return true;
}

} // namespace quarnel::core::files
