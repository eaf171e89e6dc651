#include "platform/headless_terminal.h"
