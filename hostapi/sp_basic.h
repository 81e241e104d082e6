// The basic suite: the host's table through which every other suite is asked
// for by name and version and given back.
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t SPErr;

struct SPBasicSuite {
  // The suite's function table into *suite, or an error (and *suite left
  // untouched) when the host has no such suite.
  SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, int32_t version);
};

}  // extern "C"
