/*
 * Reads whole files as raw bytes or as decoded text, and writes text to "<path>.tmp" before
 * renaming it over the target. read_text_smart builds on read_file_bytes, converting non-UTF-8
 * input to UTF-8 and normalizing line ends. Every failure from the readers and the writer is
 * turned into FileNotFoundError or OSError through os_message, which carries the errno value, its
 * system text and the quoted path.
 */
#include "processing/text_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "processing/errors.hpp"
#include "processing/quoted.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

// Builds "[Errno N] <strerror text>: " followed by the quoted path, so for example err 2 begins
// "[Errno 2] ".
std::string os_message(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
         dkt::quoted(path.string());
}

}  // namespace

std::string read_file_bytes(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // errno is copied at once, before any other call can change it. Only ENOENT becomes
    // FileNotFoundError; every other open failure, such as a denied permission, is an OSError.
    int err = errno;
    if (err == ENOENT) throw FileNotFoundError(os_message(err, path));
    throw OSError(os_message(err, path));
  }
  // Straight into the text at the size the file has, then on in case it grew.
  std::string data;
  struct stat st;
  // The size is 0 when fstat fails or reports no size, as a pipe does; the whole content then
  // comes from the chunked loop below.
  size_t size = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  data.resize(size);
  size_t got = size > 0 ? std::fread(data.data(), 1, size, f) : 0;
  data.resize(got);
  // The loop runs only when the first read filled the whole estimate, which covers a file that
  // grew. A shorter read means end of file or an error, and ferror below tells the two apart.
  if (got == size) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  }
  // ferror and errno are read before fclose, which may change errno. A failure that leaves errno
  // at 0 is reported as EIO.
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) throw OSError(os_message(err == 0 ? EIO : err, path));
  return data;
}

void write_text_atomic(const fs::path& path, const std::string& body) {
  // A failure to create the folders surfaces as std::filesystem's own filesystem_error, not as
  // OSError.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw OSError(os_message(errno, tmp));
  size_t written = std::fwrite(body.data(), 1, body.size(), f);
  int err = errno;
  // When the write comes up short or the flush fails, the errno from that failure is kept.
  // fclose's error is recorded only if nothing failed before it, so the first error is the one
  // reported; on failure the .tmp file is left in place.
  bool ok = written == body.size() && std::fflush(f) == 0;
  if (!ok) err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw OSError(os_message(err == 0 ? EIO : err, tmp));
  // A failed rename names the target, not the temporary file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(os_message(errno, path));
}

std::string read_text_smart(const fs::path& path) {
  std::string bytes = read_file_bytes(path);
  std::string textv;
  if (text::valid_utf8(bytes)) {
    // rfind with position 0 only tests the start of the text, so only a leading BOM is dropped.
    textv = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : std::move(bytes);
  } else {
    // Windows-1252 for 0x80..0x9F; its five holes send the whole file to Latin-1.
    static const char32_t cp1252[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // A single byte in 0x80..0x9F that has a 0 table entry turns off the table for the whole file.
    // Every byte then maps to the code point of the same value.
    bool holes = false;
    for (unsigned char c : bytes)
      if (c >= 0x80 && c < 0xA0 && cp1252[c - 0x80] == 0) holes = true;
    // Each non-ASCII byte grows to two or three bytes in UTF-8, so an eighth extra is reserved up
    // front.
    textv.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        textv += static_cast<char>(c);
      } else if (c < 0xA0 && !holes) {
        text::append_cp(textv, cp1252[c - 0x80]);
      } else {
        // The code point equals the byte, so for example 0xE9 becomes U+00E9, written as two
        // bytes.
        text::append_cp(textv, c);
      }
    }
  }
  // '\r' can't occur inside a multi-byte UTF-8 sequence, so this byte-wise scan is exact.
  if (textv.find('\r') == std::string::npos) return textv;
  std::string out;
  out.reserve(textv.size());
  for (size_t i = 0; i < textv.size(); ++i) {
    if (textv[i] == '\r') {
      out += '\n';
      // Both CRLF and a lone CR become one '\n', so "a\r\nb\rc" turns into "a\nb\nc".
      if (i + 1 < textv.size() && textv[i + 1] == '\n') ++i;
    } else {
      out += textv[i];
    }
  }
  return out;
}

}  // namespace dkt
