// Sanitizer builds only: LeakSanitizer reads the suppressions of leaks inside ONNX Runtime itself.
extern "C" const char* __lsan_default_options() { return "suppressions=" QM_LSAN_SUPPRESSIONS; }
