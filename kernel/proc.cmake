# Processes: the rules of clone requests and capabilities (portable, tested
# on the host).
kavro_library(kavro_proc_rules clone_args.cpp ../security/commoncap.cpp)
kavro_test(proc_rules_test SOURCES proc_rules_test.cpp LIBS kavro_proc_rules kavro_host_sched)
