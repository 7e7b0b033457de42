# The simulated host: the fast clock shim and the sandbox itself.
add_unit_test(host_fastclock SOURCES unit/host_fastclock.cpp SANDBOX)
add_e2e_test(sandbox test_sandbox.py)
# The older kernels' O_PATH shim, once per meaning.
add_unit_test(host_oldkernel SOURCES unit/host_oldkernel.cpp SANDBOX
              SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/kernel_dropped.scn)
add_test(NAME host_oldkernel_nofstat
         COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR}
                 --scenario ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/kernel_nofstat.scn -- $<TARGET_FILE:host_oldkernel>)
set_tests_properties(host_oldkernel_nofstat PROPERTIES LABELS "unit;sandbox")
