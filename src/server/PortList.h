#pragma once

#include "server/Server.h"

#include <QByteArray>
#include <QString>

// The ports to listen on, from VORN_HELPER_PORTS="p1,p2,p3" when it is set,
// so tests can run beside a helper that holds the standard ports.
namespace PortList {

// The ports a comma-separated value names, in order; items that are not a
// port from 1 to 65535 are skipped. An empty value, or one that names no
// port, gives the standard ports; the latter also a one-line `warning`.
Server::Ports parse(const QByteArray &value, QString &warning);

// parse() of VORN_HELPER_PORTS, its warning printed on standard error.
Server::Ports fromEnvironment();

} // namespace PortList
