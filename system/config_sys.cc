#include "system/config_sys.h"
