#include "update_lock/update_lock.h"
