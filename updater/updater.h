// The updater's result codes, command-line settings and version records together, for code that
// uses all of them; each has its own header to include instead.
#pragma once

#include "result_codes.h"
#include "settings.h"
#include "version_records.h"
