# Staging, first part: the update-instruction file, the MD5 helper, copy
# sessions and the verification of staged files.
foreach(t update md5)
  add_unit_test(qirm_stage_${t} SOURCES unit/qirm_stage_${t}.cpp LIBS qirm)
endforeach()
