// Leak checking in sanitised test runs: fontconfig (loaded by cairo when tests draw PDF
// fixtures) keeps caches that it never frees; they are not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
