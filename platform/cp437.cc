#include "platform/cp437.h"
