# The BIOS update on both roads: the staging wrapper against the simulated server.
add_unit_test(pravik_update_wrapper SOURCES unit/pravik_update_wrapper.cpp ${QIRM_PRAVIK_ONLY} LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/pravik_update.scn)
target_include_directories(pravik_update_wrapper PRIVATE ${CMAKE_SOURCE_DIR}/common/include)

add_unit_test(pravik_update_bridge SOURCES unit/pravik_update_bridge.cpp LIBS pravik_core
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/pravik_update.scn)
add_dependencies(pravik_update_bridge fastclock sim_tuvo simctl)

# End to end on both roads, with the simulated reboot after the update.
add_e2e_test(pravik_update test_pravik_update.py)
add_e2e_test(pravik_update_reboot test_pravik_update_reboot.py)
# A failed update on Tarn, then the reboot: nothing is left for the update firmware to apply.
add_e2e_test(pravik_update_failed test_pravik_update_failed.py)
# A drop box an earlier run left on the controller: removed at the next start-up.
add_e2e_test(pravik_update_leftover test_pravik_update_leftover.py)
# A hang-up or TERM while a call into the instrumentation libraries waits for its answer.
add_e2e_test(pravik_update_signals test_pravik_update_signals.py)
