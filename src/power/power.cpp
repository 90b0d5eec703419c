#include "power/power.h"
