# Processes: the rules of clone requests and capabilities (portable, tested
# on the host), and the process core: creation, exit, wait, PIDs, signals
# and the process system calls (ARM; its boot self-test runs under QEMU).
kavro_library(kavro_proc_rules clone_args.cpp sys_rules.cpp cpu_itimer.cpp ../security/commoncap.cpp bpf_classic.cpp seccomp_filter.cpp)
kavro_test(proc_rules_test SOURCES proc_rules_test.cpp task_rules_test.cpp LIBS kavro_proc_rules kavro_host_sched)
if(TARGET proc_rules_test)
    # The signal frame's layout is a plain header of the ARM tree.
    target_include_directories(proc_rules_test PRIVATE ${PROJECT_SOURCE_DIR}/arch/arm/include)
endif()
kavro_arm_library(kavro_proc fork.cpp nsproxy.cpp exit.cpp pid.cpp signal.cpp sys.cpp posix_time.cpp sched_calls.cpp prctl_mm.cpp proc_selftest.cpp seccomp.cpp ptrace.cpp)
if(TARGET kavro_proc)
    # The initial records list only the fields they set.
    set_source_files_properties(fork.cpp pid.cpp PROPERTIES COMPILE_OPTIONS -Wno-missing-field-initializers)
    target_link_libraries(kavro_proc PUBLIC kavro_proc_rules)
endif()
kavro_test(seccomp_filter_test SOURCES seccomp_filter_test.cpp LIBS kavro_proc_rules kavro_host_sched)
