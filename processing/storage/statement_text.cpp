/*
 * Reads a statement file once in 8 MiB pieces, adding up its TextForm and giving back pages as it
 * goes. UTF-8 text without carriage returns is used in place, past any leading mark. Other text
 * goes through convert_text into an anonymous mapping or into copy_, and the source is dropped
 * afterwards. passed and scanned then give back pages behind the reader.
 */
#include "processing/storage/statement_text.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "processing/storage/text_files.hpp"

namespace dkt {

StatementText::StatementText(const std::filesystem::path& path, size_t map_from)
    : file_(std::make_unique<MappedFile>(path, map_from)) {
  const std::string_view bytes = file_->text();
  TextForm form;
  constexpr size_t kPiece = size_t{8} << 20;
  for (size_t begin = 0; begin < bytes.size();) {
    const size_t end = utf8_piece_end(bytes, begin, kPiece);
    form += text_form(bytes.substr(begin, end - begin));
    file_->release(end);
    begin = end;
  }
  // The leading mark is skipped only when the text is UTF-8.
  const size_t bom = form.utf8 && bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  if (form.utf8 && !form.carriage_returns) {
    text_ = bytes.substr(bom);
    // A file read into memory leaves released_ null, so passed gives nothing back.
    if (file_->mapped()) released_ = text_.data();
    return;
  }
  // A line end or a byte becomes at most three bytes.
  if (file_->mapped()) {
    // For example, 100 MiB of non-UTF-8 text reserves 300 MiB. MAP_NORESERVE means the unused part
    // costs nothing until it is written.
    converted_capacity_ = (form.utf8 ? 1 : 3) * bytes.size();
    void* memory = ::mmap(nullptr, converted_capacity_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // If the mapping fails, the converted text goes to copy_.
    converted_ = memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
  }
  size_t size = 0;
  const char* source_released = bytes.data();
  convert_text(
      bytes.substr(bom), form,
      [&](std::string_view piece) {
        if (converted_) {
          std::memcpy(converted_ + size, piece.data(), piece.size());
          size += piece.size();
        } else {
          copy_ += piece;
        }
      },
      [&](size_t read) {
        if (file_->mapped())
          source_released = release_pages(source_released, bytes.data() + bom + read);
      });
  // Unmaps the source, so scanned does nothing for converted text.
  file_.reset();
  text_ = converted_ ? std::string_view(converted_, size) : std::string_view(copy_);
  if (converted_) released_ = converted_;
}

StatementText::~StatementText() {
  if (converted_) ::munmap(converted_, converted_capacity_);
}

void StatementText::scanned() {
  if (file_) file_->release();
}

void StatementText::passed(size_t end) {
  // Pages go back a few megabytes at a time: each release stops every thread of the process
  // to flush its page tables.
  constexpr size_t kStep = size_t{4} << 20;
  const char* to = text_.data() + std::min(end, text_.size());
  // For example, with released_ at the start, passing 3 MiB gives nothing back. Passing 5 MiB
  // gives back the whole pages below it.
  if (released_ && to - released_ >= static_cast<std::ptrdiff_t>(kStep))
    released_ = release_pages(released_, to);
}

}  // namespace dkt
