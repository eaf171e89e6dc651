#include "package/expand_block.h"
