// /lib/libpreload-trace.so: loaded into programs that the tracer records.
// Recording needs nothing inside the program: the tracer sees every call
// from outside. The library only marks the program as traced.
extern "C" __attribute__((visibility("default"))) const char preload_trace_mode[] = "trace";
