#include "../../support/updater_appliance_fixture.h"  // moved; kept until the branches that include it here are merged
