// Reaches up from the engine into the host: refused.
#include "engine/pixels.h"
#include "host/host_suites.h"
