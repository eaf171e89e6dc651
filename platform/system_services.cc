#include "platform/system_services.h"
