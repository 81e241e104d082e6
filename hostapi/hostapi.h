// Everything of the host's interface in one include.
#pragma once

#include "hostapi/pf_basics.h"
#include "hostapi/pf_param.h"
#include "hostapi/pf_records.h"
#include "hostapi/pf_world.h"
#include "hostapi/pipl.h"
#include "hostapi/sp_basic.h"
#include "hostapi/suites.h"
