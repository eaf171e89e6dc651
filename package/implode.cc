#include "package/implode.h"
