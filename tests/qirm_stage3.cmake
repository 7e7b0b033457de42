# Rollback repository and signed-package secure update, against the simulated
# server.

add_unit_test(qirm_stage3_steps SOURCES unit/qirm_stage3_steps.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage3.scn)

# "package.xml" as the component ID is read from it; the object the reading
# belongs to is built on the simulated server, in the sandbox.
add_fuzz_replay(fuzz_packagexml fuzz_packagexml.cpp packagexml SANDBOX qirm)

add_unit_test(qirm_stage3_repository SOURCES unit/qirm_stage3_repository.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage3.scn)

add_unit_test(qirm_stage3_signed SOURCES unit/qirm_stage3_signed.cpp LIBS qirm
  SANDBOX SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage3.scn)
set_tests_properties(qirm_stage3_signed PROPERTIES ENVIRONMENT "GTEST_FILTER=Signed.*")
add_test(NAME qirm_stage3_signed_noend
  COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR} --scenario ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/qirm_stage3_noend.scn
          -- $<TARGET_FILE:qirm_stage3_signed>)
set_tests_properties(qirm_stage3_signed_noend PROPERTIES LABELS "unit;sandbox"
  ENVIRONMENT "GTEST_FILTER=SignedWithoutEnd.*")
