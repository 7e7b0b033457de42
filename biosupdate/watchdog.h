// The controller's watchdog stop after a flash, with the data engine's stop
// before it.
#pragma once

int DisableWatchDogTimer();
void StopDataEngineService();
int LoadIPMILibrary();
int IPMIDisableWatchDogTimer();
