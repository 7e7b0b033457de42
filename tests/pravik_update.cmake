# The BIOS update on both roads: the staging wrapper against the simulated server.
add_unit_test(pravik_update_wrapper SOURCES unit/pravik_update_wrapper.cpp ${QIRM_PRAVIK_ONLY} LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/pravik_update.scn)
target_include_directories(pravik_update_wrapper PRIVATE ${CMAKE_SOURCE_DIR}/common/include)

# The simulated reboot: pending flash, the update firmware on Traq files, the restore script.
add_e2e_test(pravik_update_reboot test_pravik_update_reboot.py)
