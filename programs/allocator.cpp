// jemalloc settings for the sidecars: huge pages for the heap cut the page faults of a run
// that holds a few hundred megabytes of documents. One arena keeps the loaders' worker
// threads from each holding huge pages of their own (about 40 MB more at the peak); larger
// thread caches keep those threads, which allocate rows in bulk, off the arena's lock.
extern "C" {
const char* malloc_conf =
    "thp:always,metadata_thp:always,narenas:1,tcache_nslots_small_min:100,"
    "tcache_nslots_small_max:1000,lg_tcache_nslots_mul:2";
}
