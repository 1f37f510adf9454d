#pragma once

/** The product version, "major.minor.patch", as set by the build. */
const char* marluneVersion();
