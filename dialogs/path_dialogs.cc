#include "dialogs/path_dialogs.h"
