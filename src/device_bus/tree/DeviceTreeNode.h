#pragma once

#include <QJsonObject>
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
};
