#include "platform/curses_terminal.h"
