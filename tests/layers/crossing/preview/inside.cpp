// The preview reaching into the plug-in module instead of driving it through
// the offline host: refused (the command's own headers are allowed).
#include "values/controls.h"
#include "shell/param_set.h"
