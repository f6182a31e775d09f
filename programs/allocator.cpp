// jemalloc settings for the sidecars: huge pages for the heap cut the page faults of a run
// that holds a few hundred megabytes of documents. One arena for every thread: the months read
// and written on helper threads then reuse the memory the others have freed, where arenas of
// their own would each hold huge pages of their own.
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:always,narenas:1";
}
