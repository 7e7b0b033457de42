# Staging, first part: the update-instruction file, the MD5 helper, copy
# sessions and the verification of staged files.
foreach(t update md5)
  add_unit_test(qirm_stage_${t} SOURCES unit/qirm_stage_${t}.cpp LIBS qirm)
endforeach()

# Copy sessions and verification against the simulated server.
foreach(t session verify)
  add_unit_test(qirm_stage_${t} SOURCES unit/qirm_stage_${t}.cpp LIBS qirm
                SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage.scn)
endforeach()
