// A platform header in the plug-in: refused.
#include <cstdint>
#include <windows.h>
