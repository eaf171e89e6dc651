#include "dialogs/dialog.h"
