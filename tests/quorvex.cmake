# Quorvex: its run log, the controller's dependency check and log requests, the
# log-entry writer, and the tool end to end. The cases that build a storage-access
# object run in the sandbox, which gives them the host it looks at.
set(QUORVEX_SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/quorvex.scn)
add_unit_test(quorvex_runlog SOURCES unit/quorvex_log_test.cpp LIBS quorvex_core)
add_unit_test(quorvex_listfile SOURCES unit/quorvex_listfile_test.cpp LIBS quorvex_core)
foreach(t request document exchange)
  add_unit_test(quorvex_${t} SOURCES unit/quorvex_${t}_test.cpp LIBS quorvex_core
                SANDBOX SCENARIO ${QUORVEX_SCENARIO})
endforeach()
add_e2e_test(quorvex_modes test_quorvex_modes.py)
