// jemalloc settings for the sidecars: huge pages for the heap cut the page faults of a run
// that holds a few hundred megabytes of documents. One arena for every thread: the loaders'
// workers and the months read and written on helper threads then reuse the memory the others
// have freed, where arenas of their own would each hold huge pages of their own (about 40 MB
// more at the peak). Larger thread caches keep the loaders' workers, which allocate rows in
// bulk, off the arena's lock.
extern "C" {
const char* malloc_conf =
    "thp:always,metadata_thp:always,narenas:1,tcache_nslots_small_min:100,"
    "tcache_nslots_small_max:1000,lg_tcache_nslots_mul:2";
}
