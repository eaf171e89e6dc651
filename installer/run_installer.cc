#include "installer/run_installer.h"
