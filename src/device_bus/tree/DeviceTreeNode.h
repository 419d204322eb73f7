#pragma once

#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <QStringList>

// One device of the persisted device tree. "params" also carries "stableKey", "online" and
// "lastSeenTs" of hot-plug identities, the line settings of serial nodes and the operator's
// "assetId" and "treeRole".
struct DeviceTreeNode {
    QString id;
    QString name;
    QString type;
    QString endpoint;
    QString driver;
    QString capabilitiesRef;
    QJsonObject params;
    QStringList childrenIds; // "children" in JSON
    bool enabled = true;
    // The daemon's own record of an endpoint that an HTTP edit admitted, as its text (empty: none).
    // While the node's endpoint is still that text, every open of it is checked under the rule the
    // edit was (device_bus/manager/SerialDeviceManager.h, pseudoTerminalsFor), across re-enables and
    // restarts alike; an endpoint that the file's owner writes in its place is the owner's again.
    // device_tree.json keeps it under kEndpointSetOverHttpKey beside "params", which clients own; the
    // HTTP API never shows it.
    QString endpointSetOverHttp;

    // Where the tree file keeps endpointSetOverHttp. A tree written by an earlier version holds it in
    // "params", where the load takes it from.
    static constexpr QLatin1String kEndpointSetOverHttpKey{"endpointSetOverHttp"};
};
