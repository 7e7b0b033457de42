# The simulated host: the fast clock shim and the sandbox itself.
add_unit_test(host_fastclock SOURCES unit/host_fastclock.cpp SANDBOX)
add_e2e_test(sandbox test_sandbox.py)
