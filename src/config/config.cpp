#include "config/config.h"

// Temporary stand-in until the loader lands: an empty record.
int dmt_config_load(const char *, dmt_config **out)
{
    *out = new dmt_config();
    return 0;
}

void dmt_config_free(dmt_config *config)
{
    delete config;
}
