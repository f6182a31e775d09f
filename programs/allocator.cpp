// jemalloc settings for the sidecars: huge pages for the heap cut the page faults of a run
// that holds a few hundred megabytes of documents.
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:always";
}
