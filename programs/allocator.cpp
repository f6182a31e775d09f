// jemalloc settings for the sidecars: huge pages for the heap cut the page faults of a run
// that holds a few hundred megabytes of documents, and one arena keeps the loaders' worker
// threads from each holding huge pages of their own (about 40 MB more at the peak).
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:always,narenas:1";
}
