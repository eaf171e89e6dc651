#include "package/unpack.h"
