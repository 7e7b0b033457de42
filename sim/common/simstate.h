// Shared pieces of the stand-ins: the run's state directory, the scenario with
// its validation, the journal, the fast clock's ledger and a locked key-value
// store for the controller's state.
#pragma once

#include "controllerstate.h"
#include "simblocks.h"
#include "simfiles.h"
#include "simjournal.h"
#include "simscenario.h"
#include "simsignal.h"
