# The simulated host: the fast clock shim and the sandbox itself.
add_unit_test(host_fastclock SOURCES unit/host_fastclock.cpp SANDBOX)
add_e2e_test(sandbox test_sandbox.py)
# The older kernels' shim, once per meaning.
add_unit_test(host_oldkernel SOURCES unit/host_oldkernel.cpp SANDBOX
              SCENARIO ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/kernel_dropped.scn)
foreach(kernel nofstat cloexec)
  add_test(NAME host_oldkernel_${kernel}
           COMMAND ${SANDBOX} --build ${CMAKE_BINARY_DIR}
                   --scenario ${CMAKE_CURRENT_SOURCE_DIR}/scenarios/kernel_${kernel}.scn -- $<TARGET_FILE:host_oldkernel>)
  set_tests_properties(host_oldkernel_${kernel} PROPERTIES LABELS "unit;sandbox")
endforeach()
