#include "transport/plugin.h"

namespace zel::transport {

// Until the transport lands, the runtime keeps its own socket transport.
int registerTransport(struct soap *, unsigned long) { return 0; }

} // namespace zel::transport
