#include "core/files/JsonFileWriter.h"

#include <QJsonArray>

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

} // namespace quarnel::core::files
