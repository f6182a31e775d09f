/*
 * Answers a request from the embedded assets. find_asset picks the asset for a path, and
 * serve_asset decodes its Brotli-stored body. For an HTML page, serve_asset also gives each nonce
 * placeholder a fresh number and builds the policy from a per-call copy of the context's
 * directives, extended with those nonces and the hashes. The context itself is only read.
 */
#include "src/shell/serve.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <stdexcept>
#include <vector>

namespace dkt::shell {

// getrandom may fill fewer bytes than asked or return -1. The loop keeps asking until all 8 bytes
// are filled, and retries failed calls without limit.
std::uint64_t system_random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return value;
}

// The candidates are tried in order, for example "/help", "/help.html", "/help/index.html", then
// "/index.html". Any unknown path therefore gets the start page, and nullptr comes back only when
// "/index.html" itself is absent.
const Asset* find_asset(const AppContext& context, std::string_view path) {
  std::string p(path);
  for (const std::string& candidate :
       {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    auto it = context.assets.find(candidate);
    if (it != context.assets.end()) return &it->second;
  }
  return nullptr;
}

std::string brotli_decode(std::string_view stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::runtime_error("brotli: out of memory");
  std::string out;
  std::vector<std::uint8_t> chunk(1 << 16);
  std::size_t available_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  BrotliDecoderResult result;
  // Each pass appends what the decoder wrote into the 64 KiB chunk. The loop repeats while the
  // decoder reports that its output buffer filled up. Input that runs out before the stream ends
  // stops the loop without success and ends in the corrupt error.
  do {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // The state is released before the result is checked, so the error path does not keep it.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: corrupt asset");
  return out;
}

namespace {

// Replaces each occurrence of the placeholder with its own number; returns the numbers.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder,
                                     const NonceSource& nonce) {
  std::vector<std::string> numbers;
  std::size_t at = 0;
  // Searching resumes after the inserted number, so an inserted number is never searched again.
  // Each occurrence calls nonce once.
  while ((at = body.find(placeholder, at)) != std::string::npos) {
    numbers.push_back(std::to_string(nonce()));
    body.replace(at, placeholder.size(), numbers.back());
    at += numbers.back().size();
  }
  return numbers;
}

std::vector<std::string>* sources_of(
    std::vector<std::pair<std::string, std::vector<std::string>>>& csp, std::string_view name) {
  for (auto& [directive, sources] : csp) {
    if (directive == name) return &sources;
  }
  return nullptr;
}

}  // namespace

ServedFile serve_asset(const AppContext& context, const Asset& asset, const NonceSource& nonce) {
  ServedFile file{std::string(asset.path), std::string(asset.mime), brotli_decode(asset.stored),
                  std::nullopt};
  if (asset.mime != "text/html") return file;

  // Script placeholders are filled before style placeholders, so a predictable nonce source
  // numbers the script elements first.
  auto script_nonces = fill_nonces(file.body, kScriptNoncePlaceholder, nonce);
  auto style_nonces = fill_nonces(file.body, kStyleNoncePlaceholder, nonce);
  auto csp = context.csp;
  bool any_hash = !context.global_hashes.empty() || !asset.hashes.empty();
  // Nonces and hashes go into the policy only when it has a script-src directive. Without one, the
  // numbers still appear in the HTML.
  if (!script_nonces.empty() || any_hash) {
    if (auto* sources = sources_of(csp, "script-src")) {
      for (const auto& n : script_nonces) sources->push_back("'nonce-" + n + "'");
      // The global hashes are added before the page's own hashes.
      for (auto h : context.global_hashes) sources->emplace_back(h);
      for (auto h : asset.hashes) sources->emplace_back(h);
    }
  }
  if (!style_nonces.empty()) {
    if (auto* sources = sources_of(csp, "style-src")) {
      for (const auto& n : style_nonces) sources->push_back("'nonce-" + n + "'");
    }
  }
  file.policy = policy_text(csp);
  return file;
}

}  // namespace dkt::shell
