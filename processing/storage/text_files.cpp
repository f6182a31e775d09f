/*
 * Reads whole files as raw bytes or in megabyte pieces, decodes statement text to UTF-8 with "\n"
 * line ends, and writes text through AtomicTextFile. AtomicTextFile makes the target's folders,
 * opens a replacement temporary beside the target and wraps its descriptor in a ReplacementText.
 * write appends to that text's stream. finish closes the text and hands the descriptor, the
 * temporary and the target to a Replacements batch, and published turns the batch's outcome into
 * an exception. commit runs finish and published on a batch of one; an object destroyed before
 * finish closes and removes its temporary.
 */
#include "processing/storage/text_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "processing/errors.hpp"
#include "processing/records/quoted.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/temp_names.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

std::string os_message(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
         dkt::quoted(path.string());
}

}  // namespace

std::string read_file_bytes(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    if (err == ENOENT) throw FileNotFoundError(os_message(err, path));
    throw OSError(os_message(err, path));
  }
  // Straight into the text at the size the file has, then on in case it grew.
  std::string data;
  struct stat st;
  // The size from fstat presizes the buffer. When fstat fails or reports no size, as for an empty
  // file or a special file, size is 0 and every byte comes from the loop below.
  size_t size = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  data.resize(size);
  size_t got = size > 0 ? std::fread(data.data(), 1, size, f) : 0;
  data.resize(got);
  // A short first read means end of file or an error, so only a full read goes on, in 64 KiB
  // steps, to pick up bytes added since fstat.
  if (got == size) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  }
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) throw OSError(os_message(err == 0 ? EIO : err, path));
  return data;
}

void read_file_pieces(const fs::path& path, const std::function<void(std::string_view)>& put) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    if (err == ENOENT) throw FileNotFoundError(os_message(err, path));
    throw OSError(os_message(err, path));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
  // One megabyte buffer reused for every read, so each view handed to put is valid only until put
  // returns.
  std::string piece(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) put({piece.data(), n});
  if (std::ferror(f)) throw OSError(os_message(errno == 0 ? EIO : errno, path));
}

AtomicTextFile::AtomicTextFile(const fs::path& path) : path_(path) {
  // Only the data folder's own folders are made: a data folder whose drive went away during
  // the run is not made again at the drive's place.
  if (path.has_parent_path()) {
    if (const int err = make_folders_in(data_paths().data, path.parent_path()))
      throw fs::filesystem_error("cannot create directories", path.parent_path(),
                                 std::error_code(err, std::generic_category()));
  }
  fd_ = create_replacement_beside(path, tmp_);
  // tmp_ can still be empty when no random bytes for a name could be had, so the message then
  // names the target instead.
  if (fd_ < 0) throw OSError(os_message(errno, tmp_.empty() ? path : tmp_));
  text_ = std::make_unique<ReplacementText>(fd_, path);
  if (!text_->stream()) {
    const int err = errno;
    text_.reset();
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
    throw OSError(os_message(err, tmp_));
  }
}

// text_ is reset before the descriptor is closed. fd_ is -1 once finish has run; from then on the
// descriptor and the temporary belong to the batch or are already gone, and nothing is done here.
AtomicTextFile::~AtomicTextFile() {
  text_.reset();
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

void AtomicTextFile::write(std::string_view piece) {
  std::fwrite(piece.data(), 1, piece.size(), text_->stream());
}

void AtomicTextFile::finish(Replacements& batch) {
  const ReplacementText::End end = text_->finish();
  text_.reset();
  const int fd = fd_;
  fd_ = -1;
  if (end.err != 0) {
    ::close(fd);
    ::unlink(tmp_.c_str());
    throw OSError(os_message(end.err, tmp_));
  }
  // A text equal to the target's skips the writeback, and text_path then names the target. The
  // batch still gets the descriptor and both paths.
  unchanged_ = end.text == Replacements::Compared::same;
  if (!unchanged_) start_writeback(fd, tmp_);
  batch.add(fd, tmp_, path_, end.text);
}

void AtomicTextFile::published(const Replacements::Outcome& outcome) const {
  if (outcome.failed == Replacements::Step::done) return;
  throw OSError(
      os_message(outcome.err, outcome.failed == Replacements::Step::flush ? tmp_ : path_));
}

void AtomicTextFile::commit() {
  Replacements one;
  finish(one);
  published(one.publish().front());
}

void write_text_atomic(const fs::path& path, const std::string& body) {
  AtomicTextFile file(path);
  file.write(body);
  file.commit();
}

TextForm& TextForm::operator+=(const TextForm& other) {
  utf8 = utf8 && other.utf8;
  carriage_returns = carriage_returns || other.carriage_returns;
  return *this;
}

TextForm text_form(std::string_view bytes) {
  return {text::valid_utf8(bytes), bytes.find('\r') != std::string_view::npos};
}

// Looks back from the cut, at most three bytes, for the end of the text or a byte that is not
// 10xxxxxx. Example: begin 0, size 10, and a three-byte character at 8..10. end is 10; bytes 10
// and 9 continue that character and byte 8 starts it, so the piece ends at 8.
size_t utf8_piece_end(std::string_view text, size_t begin, size_t size) {
  const size_t end = std::min(text.size(), begin + size);
  for (size_t at = end; at > begin && at + 4 > end; --at)
    if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return at;
  return end;
}

void convert_text(std::string_view bytes, const TextForm& form,
                  const std::function<void(std::string_view)>& put,
                  const std::function<void(size_t)>& passed) {
  // Windows-1252 for 0x80..0x9F; its five holes send the whole file to Latin-1.
  static const char32_t cp1252[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  // Outside UTF-8, a single byte in 0x80..0x9F whose table entry is zero makes every byte of 0x80
  // and above decode as its own value, instead of through the table.
  bool holes = false;
  if (!form.utf8) {
    for (unsigned char c : bytes)
      if (c >= 0x80 && c < 0xA0 && cp1252[c - 0x80] == 0) holes = true;
  }
  constexpr size_t kPiece = size_t{1} << 20;
  std::string out;
  out.reserve(kPiece + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t stop = std::min(bytes.size(), i + kPiece);
    for (; i < stop; ++i) {
      if (form.utf8) {
        // Text to the next carriage return stays as it is.
        const void* cr = std::memchr(bytes.data() + i, '\r', stop - i);
        const size_t upto =
            cr ? static_cast<size_t>(static_cast<const char*>(cr) - bytes.data()) : stop;
        out.append(bytes.data() + i, upto - i);
        i = upto;
        if (i == stop) break;
      }
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c == '\r') {
        out += '\n';
        // CR LF and a lone CR each become one "\n", so "a\r\nb" gives "a\nb". The look-ahead
        // checks the whole text, not just the piece. A CR LF split by a piece boundary therefore
        // still collapses, and i moves past the LF before passed hears it.
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else if (c < 0x80 || form.utf8) {
        out += static_cast<char>(c);
      } else if (c < 0xA0 && !holes) {
        text::append_cp(out, cp1252[c - 0x80]);
      } else {
        text::append_cp(out, c);
      }
    }
    put(out);
    out.clear();
    if (passed) passed(i);
  }
}

std::string read_text_smart(const fs::path& path) {
  std::string bytes = read_file_bytes(path);
  const TextForm form = text_form(bytes);
  const size_t bom = form.utf8 && bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  if (form.utf8 && !form.carriage_returns) return bom ? bytes.substr(bom) : std::move(bytes);
  std::string text;
  text.reserve(bytes.size());
  convert_text(std::string_view(bytes).substr(bom), form,
               [&text](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace dkt
