/*
 * Returns the version the build defines as MARLUNE_VERSION.
 */
#include "diagnostics/BuildInfo.h"

const char* marluneVersion()
{
    return MARLUNE_VERSION;
}
