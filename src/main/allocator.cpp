// The server's allocator settings, read by jemalloc when it starts (before main). Built only
// into servers linked with jemalloc (CMake's ORVO_JEMALLOC, builds without sanitizers).
//
// The background thread returns the pages that closed connections freed to the system within
// seconds, even while the server is otherwise idle; without it, jemalloc purges only when the
// program allocates. The environment's MALLOC_CONF, read after this, can change it.

extern "C" {
const char* malloc_conf = "background_thread:true";
}
