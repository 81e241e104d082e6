// The renderer naming a hostapi header itself: refused.
#include "offline/offline_host.h"
#include "hostapi/hostapi.h"
