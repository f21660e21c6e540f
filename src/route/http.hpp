// The HTTP control service through which dynamic members are added and renewed.
// ServeHttp is the body of the HTTP service thread.
#pragma once

#include "route/config.hpp"
#include "route/namespaces.hpp"

namespace chanweave {

// Serves the control API when the document has an `http` object; returns when there is none or
// when the server has stopped. A malformed `http` object is fatal.
void ServeHttp(const Json& document, NamespaceIndex& index);

}  // namespace chanweave
