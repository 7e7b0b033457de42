#!/bin/sh
# Stops the administration suite's data engine (stand-in: there is none to stop).
if [ -n "${SIM_SOURCE:-}" ]; then . "$SIM_SOURCE/sim/package/driver/simlib.sh"; else . "${SIM_BUILD:-/nonexistent}/sim/driver/simlib.sh"; fi
sim_need "$@"
sim_done 0 check_stop_tarvik_service.sh "$@"
