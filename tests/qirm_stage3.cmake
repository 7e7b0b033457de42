# Rollback repository and signed-package secure update, against the simulated
# server.

add_unit_test(qirm_stage3_steps SOURCES unit/qirm_stage3_steps.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage3.scn)
add_dependencies(qirm_stage3_steps fastclock sim_tuvo simctl)
