// For the replay drivers of a build without sanitizers: the two calls of
// the sanitizers' interface that targets make, as a build without them
// has nothing to ask. Linked only when KESTLE_SANITIZE is empty.
#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() {
    return 0;
}

extern "C" void __sanitizer_set_report_fd(void*) {}
