#include "core/files/JsonFileWriter.h"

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

} // namespace quarnel::core::files
