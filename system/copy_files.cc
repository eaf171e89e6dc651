#include "system/copy_files.h"
