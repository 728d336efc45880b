// The same program as header_constants.c, compiled as C++.
#include "header_constants.c"
