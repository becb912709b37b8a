#include "../../support/update_run_fixture.h"  // moved; kept until the branches that include it here are merged
