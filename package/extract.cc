#include "package/extract.h"
