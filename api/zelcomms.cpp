// Exported functions (filled in with the exchange context).
#include "api/zelcomms.h"
