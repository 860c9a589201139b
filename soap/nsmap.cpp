// The runtime's default namespace table: the same table the proxy installs.
#include "soapH.h"
#include "ActivationBinding.nsmap"
