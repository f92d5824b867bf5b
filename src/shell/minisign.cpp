/*
 * Decodes minisign public keys and signature files from Base64 and checks a file's bytes against
 * them with libsodium's Ed25519. Parsing yields PublicKey and Signature values. Verifier then
 * takes the bytes in pieces: it hashes them with BLAKE2b-512 for the prehashed "ED" form, or keeps
 * them whole for "Ed". finish() checks the key id, then the file signature, then the global
 * signature over the trusted comment. check_trusted_comment can also run on its own before any
 * download.
 */
#include "shell/minisign.hpp"

#include <cstring>
#include <vector>

namespace juv::shell::minisign {
namespace {

// sodium_init returns 0 on first success and 1 when libsodium is already initialised, so calling
// it from every entry point is harmless. The callers ignore its result.
bool ensure_sodium() { return sodium_init() >= 0; }

std::optional<std::string> base64_decode(std::string_view text) {
  // Line breaks and spaces around the text are ignored.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole input. Trailing characters that are neither Base64 nor blanks
  // leave end short of the text's end, and the decode fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// Splits at '\n' and drops a '\r' just before it. A final newline adds no empty line, so
// "a\r\nb\n" gives ["a","b"], while blank lines in between stay as empty entries.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& dst, std::string_view src) {
  // Copies exactly N bytes, so callers must first check that src holds at least that many.
  std::memcpy(dst.data(), src.data(), N);
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Bytes are emitted from last to first, so id {01,02,…,08} prints as "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xF];
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  ensure_sodium();
  auto file = base64_decode(base64_text);
  if (!file) return fail("The update public key is not valid Base64");
  // The key line is the last non-empty line of the file; a bare key line decodes straight to
  // the 42 key bytes.
  std::optional<std::string> raw;
  // A 42-byte "Ed" blob is 2 algorithm bytes, 8 key-id bytes and 32 key bytes. Anything else is
  // treated as a whole key file.
  if (file->size() == 42 && file->substr(0, 2) == "Ed") {
    raw = file;
  } else {
    auto lines = lines_of(*file);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return fail("The update public key is empty");
    raw = base64_decode(lines.back());
  }
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return fail("The update public key is not a minisign public key");
  }
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  ensure_sodium();
  auto fail = [](const std::string& text) { return juv::fail("The update's signature could not be decoded: " + text); };
  auto file = base64_decode(base64_text);
  if (!file) return fail("it is not valid Base64");
  auto lines = lines_of(*file);
  // Four lines are required: untrusted comment, signature line, trusted comment and global
  // signature. Any lines after the fourth are ignored.
  if (lines.size() < 4) return fail("it is not a minisign signature file");
  if (lines[0].rfind("untrusted comment:", 0) != 0) return fail("the untrusted comment line is missing");
  auto raw = base64_decode(lines[1]);
  // 74 bytes means 2 algorithm bytes, 8 key-id bytes and a 64-byte Ed25519 signature.
  if (!raw || raw->size() != 74) return fail("the signature line is malformed");
  Signature sig;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg == "Ed") {
    sig.prehashed = false;
  } else {
    return fail("unknown signature algorithm");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.sig, std::string_view(*raw).substr(10, 64));
  constexpr std::string_view prefix = "trusted comment: ";
  if (lines[2].rfind(prefix, 0) != 0) return fail("the trusted comment line is missing");
  sig.trusted_comment = std::string(lines[2].substr(prefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the global signature is malformed");
  copy_into(sig.global_sig, *global);
  return sig;
}

Result<void> check_key(const PublicKey& key, const Signature& sig) {
  if (key.key_id == sig.key_id) return {};
  return fail("The update was signed with another key (key id " + key_id_hex(sig.key_id) + ", expected " +
              key_id_hex(key.key_id) + ")");
}

Verifier::Verifier(PublicKey key, Signature sig) : key_(key), sig_(std::move(sig)) {
  ensure_sodium();
  // Only the prehashed form needs the BLAKE2b state; the legacy form collects the bytes in
  // legacy_message_ instead.
  if (sig_.prehashed) crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Verifier::update(const void* data, std::size_t size) {
  if (sig_.prehashed) {
    crypto_generichash_update(&hash_, static_cast<const unsigned char*>(data), size);
  } else {
    legacy_message_.append(static_cast<const char*>(data), size);
  }
}

Result<void> Verifier::finish() {
  // The key id is compared first, so a signature from another key is reported as an id mismatch
  // rather than as a bad signature.
  JUV_TRY(check_key(key_, sig_));
  int ok;
  if (sig_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig_.sig.data(), digest, sizeof digest, key_.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_.sig.data(), reinterpret_cast<const unsigned char*>(legacy_message_.data()),
                                     legacy_message_.size(), key_.key.data());
  }
  if (ok != 0) return fail("The update's signature does not match the downloaded file");
  // The trusted comment is checked only after the file signature holds, so a valid file with an
  // altered comment still fails.
  return check_trusted_comment(key_, sig_);
}

Result<void> check_trusted_comment(const PublicKey& key, const Signature& sig) {
  JUV_TRY(check_key(key, sig));
  ensure_sodium();
  // The global signature covers the file signature followed by the trusted comment.
  std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail("The update's signature has an altered trusted comment");
  }
  return {};
}

std::optional<std::string> trusted_version(const Signature& sig) {
  // Fields are "name:value" words separated by blanks; a file name with blanks in it cannot
  // pass for the version field, which must start a word.
  constexpr std::string_view kField = "version:";
  const std::string_view text = sig.trusted_comment;
  // Each occurrence of "version:" is tried in turn, and one glued to a preceding character, as in
  // "xversion:1", is skipped. The value runs to the next blank or to the end, so "file:a.tar
  // version:0.2.0 size:9" yields "0.2.0".
  for (std::size_t at = text.find(kField); at != std::string_view::npos; at = text.find(kField, at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\t') continue;
    const std::size_t start = at + kField.size();
    const std::size_t end = text.find_first_of(" \t", start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return std::nullopt;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  Verifier v(key, sig);
  v.update(data.data(), data.size());
  return v.finish();
}

}  // namespace juv::shell::minisign
