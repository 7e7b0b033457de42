# Staging, second part: the drop-box exchange and hand-over, the staging passes
# with their chunks, on the fake command entry and on the simulated server.
add_unit_test(qirm_stage2_handover SOURCES unit/qirm_stage2_handover.cpp LIBS qirm)
add_unit_test(qirm_stage2_staging SOURCES unit/qirm_stage2_staging.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage2.scn)

# Measurements of scripts/bench.sh (not a test).
add_executable(qirm_stage2_bench bench/qirm_stage2_bench.cpp)
target_link_libraries(qirm_stage2_bench PRIVATE qirm)
