#include "api/http/RestApiCommandHttp.h"

#include "api/http/SharedAnswer.h"
#include "api/ipc_dbus/CommandEnvelope.h"
#include "api/ipc_dbus/ParamReader.h"
#include "message_bus/pipeline/mapping/MappingRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>

namespace quarnel::api::http {

QHttpServerResponse makeCommandHttpResponse(const QString& id, const ipc::DispatchResult& result)
{
    return QHttpServerResponse(ipc::commandReply(result, id),
                               result.code == ipc::Ok ? QHttpServerResponse::StatusCode::Ok
                                                      : QHttpServerResponse::StatusCode::BadRequest);
}

namespace {

CommandHttpReply wholeReply(const QString& id, const ipc::DispatchResult& result)
{
    CommandHttpReply reply;
    reply.status = result.code == ipc::Ok ? QHttpServerResponse::StatusCode::Ok : QHttpServerResponse::StatusCode::BadRequest;
    reply.body = {QJsonDocument(ipc::commandReply(result, id)).toJson(QJsonDocument::Compact)};
    return reply;
}

// The reply of list_mapping_rules, byte for byte the whole one, with its "items" from the table's
// shared bytes, built at `generation`. The first `"items":` of the reply is the data's key: no JSON
// string before it (an id, an ignored key) holds a quote unescaped.
CommandHttpReply mappingTableReply(const QString& id, ipc::DispatchResult result, SharedAnswer& mappingTable,
                                   quint64 generation)
{
    const QJsonArray items = result.data.value(QStringLiteral("items")).toArray();
    result.data.insert(QStringLiteral("items"), QJsonValue(QJsonValue::Null));
    CommandHttpReply reply = wholeReply(id, result);
    const QByteArray around = reply.body.front();
    constexpr QByteArrayView kItems = R"("items":null)";
    const qsizetype at = around.indexOf(kItems);
    if (at < 0) {
        result.data.insert(QStringLiteral("items"), items);
        return wholeReply(id, result);
    }
    const qsizetype valueAt = at + kItems.size() - 4;
    const QByteArray shared =
        mappingTable.body(generation, [&items] { return QJsonDocument(items).toJson(QJsonDocument::Compact); });
    reply.body = {around.left(valueAt), shared, around.mid(valueAt + 4)};
    return reply;
}

} // namespace

void handleExecuteCommandHttpBody(const QByteArray& body, const ipc::CommandDispatcher& dispatcher,
                                  SharedAnswer& mappingTable, std::function<void(CommandHttpReply)> answer)
{
    ipc::CommandRequest request;
    ipc::DispatchResult refusal;
    const bool read = ipc::readCommandRequest(body, &request, &refusal);
    ipc::logIgnoredEnvelopeKeys(request);
    if (!read)
        return answer(wholeReply(request.id, refusal));
    // Read before the table is: a change between the two leaves bytes newer than their generation,
    // built anew at the next one, never older bytes kept as new.
    const quint64 generation = message_bus::pipeline::MappingRegistry::instance().generation();
    const bool listsTable = request.action == QLatin1String("list_mapping_rules");
    // The envelope's keys that nothing read are listed beside those of the params.
    auto answerWithEnvelopeKeys = [id = request.id, ignored = request.ignoredKeys, answer = std::move(answer), listsTable,
                                   &mappingTable, generation](ipc::DispatchResult result) {
        ipc::listIgnoredKeys(&result.data, ignored);
        if (listsTable && result.code == ipc::Ok && result.data.value(QStringLiteral("items")).isArray())
            return answer(mappingTableReply(id, std::move(result), mappingTable, generation));
        answer(wholeReply(id, result));
    };
    dispatcher.dispatch(request.action, request.params, std::move(answerWithEnvelopeKeys));
}

} // namespace quarnel::api::http
