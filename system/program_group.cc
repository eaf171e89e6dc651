#include "system/program_group.h"
