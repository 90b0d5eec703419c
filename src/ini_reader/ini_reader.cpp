#include "ini_reader/ini_reader.h"
