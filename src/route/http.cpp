#include "route/http.hpp"

namespace chanweave {

// Placeholder until the control API lands.
void ServeHttp(const Json&, NamespaceIndex&) {}

}  // namespace chanweave
