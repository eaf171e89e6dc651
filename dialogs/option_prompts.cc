#include "dialogs/option_prompts.h"
