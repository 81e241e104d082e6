// values/ sits beneath the image files: it may not reach up into them.
#include "images/raster.h"
