// Telling the service manager where the service stands.
//
// systemd starts a unit of Type=notify with NOTIFY_SOCKET naming a datagram
// socket (a path, or an abstract name written with a leading '@') and takes
// the unit as started only once the service sends "READY=1" there, so that
// `systemctl start` returns when glyphgate listens, and a unit ordered after
// it starts against a listening service. Without NOTIFY_SOCKET (started by
// hand, by a test, by another supervisor) each call does nothing and
// succeeds. The notice is one datagram of a few bytes, sent without waiting.
#pragma once

#include <string_view>

#include "base/status.h"

namespace glyphgate::server {

// Sends `state` ("READY=1", "STOPPING=1", ...) to the socket NOTIFY_SOCKET
// names. An error names the socket and the failing call.
base::Status NotifyServiceManager(std::string_view state);

}  // namespace glyphgate::server
