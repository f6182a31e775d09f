/*
 * Rewrites a page's HTML for its content security policy and copies everything else unchanged. The
 * scan looks for script and style elements outside comments. Each style start tag, and each script
 * whose src is a library, gets a nonce attribute holding a placeholder. A script with data-join
 * gets its body built from the listed files and loses that attribute. Each inline script with a
 * non-empty body has its SHA-256 source expression collected. Malformed tags, unclosed elements
 * and joined text holding a closing script tag throw runtime_error.
 */
#include "src/shell/page_build.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "src/shell/context.hpp"

namespace dkt::shell {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  // word must already be lower case, since only the text is folded; at must not exceed
  // text.size().
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view word, std::size_t from) {
  // Stops once the word no longer fits before the end of the text.
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (starts_with_ci(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

struct Attribute {
  std::string name;
  std::optional<std::string> value;
  std::size_t begin = 0, end = 0;  // span within the start tag, leading white space included
};

struct StartTag {
  std::size_t end = 0;  // one past '>'
  std::vector<Attribute> attributes;
  const Attribute* find(std::string_view name) const {
    for (const auto& a : attributes) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }
};

// Reads the start tag whose name ends at `at`.
StartTag read_start_tag(std::string_view html, std::size_t at) {
  // Worked example: in <script src="vendor/a.js" defer>, src gets the value vendor/a.js and a span
  // that starts at the space before it. defer gets no value, and end points just past '>'.
  StartTag tag;
  std::size_t i = at;
  while (i < html.size()) {
    std::size_t space = i;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    // A slash, as in a self-closing tag, is skipped.
    if (html[i] == '/') {
      ++i;
      continue;
    }
    Attribute a;
    // The span starts at the white space before the name, so erasing it leaves no doubled space.
    a.begin = space;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/') {
      a.name += lower(html[i++]);
    }
    std::size_t j = i;
    while (j < html.size() && is_space(html[j])) ++j;
    if (j < html.size() && html[j] == '=') {
      ++j;
      while (j < html.size() && is_space(html[j])) ++j;
      std::string value;
      if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
        char quote = html[j++];
        // A quoted value may hold spaces and '>'; it runs to the next matching quote.
        std::size_t close = html.find(quote, j);
        if (close == std::string_view::npos) throw std::runtime_error("unterminated attribute");
        value = std::string(html.substr(j, close - j));
        j = close + 1;
      } else {
        while (j < html.size() && !is_space(html[j]) && html[j] != '>') value += html[j++];
      }
      a.value = value;
      i = j;
    }
    a.end = i;
    // For example, a stray '=' with no name before it.
    if (a.name.empty()) throw std::runtime_error("malformed start tag");
    tag.attributes.push_back(std::move(a));
  }
  // The input ended before the closing '>'.
  throw std::runtime_error("unterminated start tag");
}

std::string marker(std::string_view placeholder) {
  return " nonce=\"" + std::string(placeholder) + "\"";
}

// Libraries: outside addresses and the vendored copies served beside the pages.
bool is_library_source(const std::string& src) {
  // The prefix http covers https too; a plain relative src such as app.js is not a library.
  return src.rfind("http", 0) == 0 || src.rfind("vendor/", 0) == 0;
}

std::string join_files(const std::string& list,
                       const std::function<std::string(const std::string&)>& read_file) {
  std::istringstream names(list);
  std::string name, joined;
  bool first = true;
  // File names are separated by any white space and their contents joined by newlines; an empty
  // list gives an empty script.
  while (names >> name) {
    if (!first) joined += "\n";
    joined += read_file(name);
    first = false;
  }
  // Checked case-insensitively over the whole joined text, because </script in the body would
  // close the element early when the page is parsed.
  if (find_ci(joined, "</script", 0) != std::string::npos) {
    throw std::runtime_error("joined script holds </script: " + list);
  }
  return joined;
}

}  // namespace

std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of 32 bytes is 44 characters; the extra byte holds the NUL that EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

BuiltPage build_page(std::string_view html,
                     const std::function<std::string(const std::string&)>& read_file) {
  BuiltPage page;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      page.html.append(html.substr(i));
      break;
    }
    page.html.append(html.substr(i, lt - i));
    // Comments are copied whole, so tags inside them are left alone; one without --> runs to the
    // end of the input.
    if (html.compare(lt, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", lt + 4);
      std::size_t end = close == std::string_view::npos ? html.size() : close + 3;
      page.html.append(html.substr(lt, end - lt));
      i = end;
      continue;
    }
    std::string_view kind;
    for (std::string_view name : {"script", "style"}) {
      std::size_t after = lt + 1 + name.size();
      // The name must be followed by white space, '>' or '/', so <scripts> or <styled> is copied
      // as ordinary text.
      if (starts_with_ci(html, lt + 1, name) && after < html.size() &&
          (is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
        kind = name;
      }
    }
    if (kind.empty()) {
      // Not a script or style tag: emit the '<' and let the next find copy the rest.
      page.html += '<';
      i = lt + 1;
      continue;
    }
    std::size_t name_end = lt + 1 + kind.size();
    StartTag tag = read_start_tag(html, name_end);
    std::string close_tag = "</" + std::string(kind);
    std::size_t close = find_ci(html, close_tag, tag.end);
    if (close == std::string_view::npos)
      throw std::runtime_error("unclosed " + close_tag.substr(2));
    std::string text(html.substr(tag.end, close - tag.end));

    std::string start(html.substr(lt, tag.end - lt));
    if (kind == "style") {
      // Inserted right after the tag name, so <style> becomes <style nonce="placeholder">.
      start.insert(1 + kind.size(), marker(kStyleNoncePlaceholder));
    } else {
      const Attribute* join = tag.find("data-join");
      if (join) {
        if (!text.empty()) throw std::runtime_error("a data-join script must be empty");
        text = join_files(join->value.value_or(""), read_file);
        // Erased before any nonce is inserted, because the span offsets refer to the original tag
        // and an insert ahead of them would shift them.
        start.erase(join->begin - lt, join->end - join->begin);
      }
      const Attribute* src = tag.find("src");
      if (src && is_library_source(src->value.value_or(""))) {
        start.insert(1 + kind.size(), marker(kScriptNoncePlaceholder));
      }
      // The hash covers the body exactly as it is written out, so a data-join script is hashed
      // after joining.
      if (!src && !text.empty()) page.hashes.push_back(script_hash(text));
    }
    page.html += start;
    page.html += text;
    // Resuming at the closing tag copies </script> or </style> as ordinary text on the next pass,
    // since '/' follows its '<'.
    i = close;
  }
  return page;
}

}  // namespace dkt::shell
