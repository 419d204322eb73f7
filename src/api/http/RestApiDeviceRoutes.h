#pragma once

class QHttpServer;

namespace quarnel::api::http {

// The device tree and device routes: GET "/api/v1/device-tree", GET "/api/v1/devices",
// GET "/api/v1/devices/<id>" and PATCH "/api/v1/device-tree/nodes/<id>", in that order, all served
// from the process-wide device bus. A successful PATCH changes the shared tree at once, marks it
// for saving at shutdown and has the device bus reconcile its serial devices with it.
//
// Main thread: the handlers run where the HTTP server is served, as the device bus requires.
void registerDeviceRoutes(QHttpServer* server);

} // namespace quarnel::api::http
