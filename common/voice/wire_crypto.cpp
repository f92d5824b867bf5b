/*
 * Derives keys from a session token, builds nonces, seals and opens the voice packets with
 * XChaCha20-Poly1305 and tracks replayed counters, all on libsodium. The token is hashed into a
 * master key. Subkeys from that master give the session id, the two handshake keys and a
 * connection root. The root and both sides' randoms then give one data key per direction. Each
 * sealed packet writes its clear header first and passes those bytes as associated data, so
 * changing any header byte makes opening fail. ReplayWindow holds per-sender state that callers
 * keep beside the connection keys.
 */
#include "voice/wire_crypto.hpp"

#include <sodium.h>

#include <algorithm>

namespace juv::wire {

namespace {

// The KDF context of every subkey below (crypto_kdf_CONTEXTBYTES = 8 characters).
constexpr char KDF_CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "juvvoice";
// BLAKE2b input that turns the 16-byte token into the 32-byte master key of a session.
constexpr char SESSION_LABEL[] = "juv voice session v1";

// Each id yields an independent subkey of the same master under KDF_CONTEXT; renumbering one
// changes that key, and both ends must agree on it.
enum SubkeyId : std::uint64_t {
  SUBKEY_SESSION_ID = 1,
  SUBKEY_HELLO_CLIENT = 2,
  SUBKEY_HELLO_SERVER = 3,
  SUBKEY_CONNECTION_ROOT = 4,
  SUBKEY_CLIENT_TO_SERVER = 5,
  SUBKEY_SERVER_TO_CLIENT = 6,
};

// libsodium only accepts output lengths in [crypto_kdf_BYTES_MIN, crypto_kdf_BYTES_MAX]; both
// lengths used here, KEY_BYTES and crypto_kdf_BYTES_MIN, lie inside it.
void derive(std::uint8_t* out, std::size_t len, SubkeyId id, const std::uint8_t* master) {
  crypto_kdf_derive_from_key(out, len, id, KDF_CONTEXT, master);
}

// These asserts tie the packet sizes to the cipher: the HELLO body fits its padded plaintext, a
// WELCOME is never larger than a minimum HELLO, and nonce, tag and key sizes match libsodium's.
constexpr std::size_t HELLO_PLAINTEXT_BYTES = MIN_HELLO_BYTES - HELLO_HEADER_BYTES - TAG_BYTES;  // 54
static_assert(HELLO_PLAINTEXT_BYTES >= HELLO_BODY_BYTES);
static_assert(WELCOME_HEADER_BYTES + WELCOME_BODY_BYTES + TAG_BYTES <= MIN_HELLO_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == NONCE_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == TAG_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == KEY_BYTES);

// Writes the ciphertext followed by the tag, so `out` needs body.size() + TAG_BYTES bytes and that
// is the returned length; `ad` is authenticated but stays in clear.
std::size_t seal(std::uint8_t* out, const std::uint8_t* ad, std::size_t ad_len, Bytes body, const Nonce& nonce,
                 const Key& key) {
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, body.data(), body.size(), ad, ad_len, nullptr, nonce.data(),
                                             key.bytes.data());
  return static_cast<std::size_t>(clen);
}

// Returns the plaintext length, clen - TAG_BYTES, or -1 when the tag does not verify, which
// includes clen below TAG_BYTES; `out` needs clen - TAG_BYTES bytes.
long open(std::uint8_t* out, const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* c, std::size_t clen,
          const Nonce& nonce, const Key& key) {
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, c, clen, ad, ad_len, nonce.data(),
                                                 key.bytes.data()) != 0)
    return -1;
  return static_cast<long>(mlen);
}

}  // namespace

// sodium_init returns 1 when already initialised and -1 on failure, hence the test against zero.
bool crypto_init() { return sodium_init() >= 0; }

// sodium_memzero is not removed as a dead store, so each copy of a key wipes its own bytes.
Key::~Key() { sodium_memzero(bytes.data(), bytes.size()); }

SessionKeys derive_session_keys(std::span<const std::uint8_t, TOKEN_BYTES> token) {
  std::uint8_t master[crypto_kdf_KEYBYTES];
  // The label is the hashed input, without its terminating NUL, and the token is the BLAKE2b key.
  crypto_generichash(master, sizeof master, reinterpret_cast<const std::uint8_t*>(SESSION_LABEL),
                     sizeof SESSION_LABEL - 1, token.data(), token.size());
  SessionKeys k;
  // The KDF cannot produce fewer than crypto_kdf_BYTES_MIN bytes, so the id is derived at that
  // size and only its first SESSION_ID_BYTES are kept.
  std::uint8_t id[crypto_kdf_BYTES_MIN];
  derive(id, sizeof id, SUBKEY_SESSION_ID, master);
  std::copy_n(id, SESSION_ID_BYTES, k.session_id.begin());
  derive(k.hello_client.bytes.data(), KEY_BYTES, SUBKEY_HELLO_CLIENT, master);
  derive(k.hello_server.bytes.data(), KEY_BYTES, SUBKEY_HELLO_SERVER, master);
  derive(k.connection_root.bytes.data(), KEY_BYTES, SUBKEY_CONNECTION_ROOT, master);
  sodium_memzero(master, sizeof master);
  return k;
}

ConnectionKeys derive_connection_keys(const Key& connection_root, const Random& client_random,
                                      const Random& server_random) {
  std::uint8_t randoms[2 * RANDOM_BYTES];
  std::copy(client_random.begin(), client_random.end(), randoms);
  std::copy(server_random.begin(), server_random.end(), randoms + RANDOM_BYTES);
  std::uint8_t master[crypto_kdf_KEYBYTES];
  // The client random comes first and the server random second, and both ends must concatenate
  // them in that order. Fresh randoms give new keys on every connection even under the same root.
  crypto_generichash(master, sizeof master, randoms, sizeof randoms, connection_root.bytes.data(), KEY_BYTES);
  ConnectionKeys k;
  derive(k.client_to_server.bytes.data(), KEY_BYTES, SUBKEY_CLIENT_TO_SERVER, master);
  derive(k.server_to_client.bytes.data(), KEY_BYTES, SUBKEY_SERVER_TO_CLIENT, master);
  sodium_memzero(master, sizeof master);
  return k;
}

// Layout: byte 0 is the direction, bytes 4-7 the sender id and bytes 8-15 the counter; every other
// byte is zero. Example: a client with connection id 7 sending counter 3 gets byte 0 = 1 and 7 and
// 3 written at offsets 4 and 8.
Nonce data_nonce(Direction direction, std::uint32_t sender_id, std::uint64_t counter) {
  Nonce n{};
  n[0] = static_cast<std::uint8_t>(direction);
  put_u32(n.data() + 4, sender_id);
  put_u64(n.data() + 8, counter);
  return n;
}

// Byte 0 is the direction and the random starts at byte 8. Sealing two handshakes with the same
// random under one key repeats a nonce.
Nonce handshake_nonce(Direction direction, const Random& random) {
  Nonce n{};
  n[0] = static_cast<std::uint8_t>(direction);
  std::copy(random.begin(), random.end(), n.begin() + 8);
  return n;
}

namespace {
// The server always uses sender 0, so all of its counters under one key form a single sequence.
std::uint32_t data_sender(Direction direction, const DataHeader& h) {
  return direction == Direction::client_to_server ? h.connection_id : 0;
}
}  // namespace

std::size_t seal_data(MutableBytes out, const DataHeader& header, Bytes body, const Key& key, Direction direction) {
  const std::size_t total = DATA_HEADER_BYTES + body.size() + TAG_BYTES;
  // Example: a 100-byte body needs DATA_HEADER_BYTES + 116 bytes.
  if (total > out.size() || total > MAX_DATAGRAM) return 0;
  write_data_header(out.data(), header);
  seal(out.data() + DATA_HEADER_BYTES, out.data(), DATA_HEADER_BYTES, body,
       data_nonce(direction, data_sender(direction, header), header.counter), key);
  return total;
}

long open_data(Bytes datagram, const DataHeader& header, const Key& key, Direction direction, MutableBytes body_out) {
  if (datagram.size() < DATA_HEADER_BYTES + TAG_BYTES) return -1;
  const std::size_t clen = datagram.size() - DATA_HEADER_BYTES;
  // The check above keeps clen - TAG_BYTES from wrapping.
  if (body_out.size() < clen - TAG_BYTES) return -1;
  return open(body_out.data(), datagram.data(), DATA_HEADER_BYTES, datagram.data() + DATA_HEADER_BYTES, clen,
              data_nonce(direction, data_sender(direction, header), header.counter), key);
}

std::size_t seal_hello(MutableBytes out, const SessionKeys& keys, const Random& client_random, const HelloBody& body) {
  // The output is always exactly MIN_HELLO_BYTES long; the body is zero-padded to fill it.
  if (out.size() < MIN_HELLO_BYTES) return 0;
  out[0] = VERSION;
  out[1] = static_cast<std::uint8_t>(PacketType::hello);
  std::copy(keys.session_id.begin(), keys.session_id.end(), out.begin() + 2);
  std::copy(client_random.begin(), client_random.end(), out.begin() + 2 + SESSION_ID_BYTES);
  std::array<std::uint8_t, HELLO_PLAINTEXT_BYTES> plain{};  // the body, then zero padding
  plain[0] = body.flags;
  plain[1] = body.frame_ms;
  put_u16(plain.data() + 2, body.capabilities);
  // The session id and the random are associated data, so swapping either one in transit makes
  // open_hello fail.
  seal(out.data() + HELLO_HEADER_BYTES, out.data(), HELLO_HEADER_BYTES, plain,
       handshake_nonce(Direction::client_to_server, client_random), keys.hello_client);
  return MIN_HELLO_BYTES;
}

// Checks only size, version and type and copies the clear fields; nothing here is authenticated,
// so the session id serves just to pick which keys to try.
bool read_hello_header(Bytes datagram, HelloHeader& out) {
  if (datagram.size() < MIN_HELLO_BYTES || datagram.size() > MAX_DATAGRAM) return false;
  if (datagram[0] != VERSION || datagram[1] != static_cast<std::uint8_t>(PacketType::hello)) return false;
  std::copy_n(datagram.begin() + 2, SESSION_ID_BYTES, out.session_id.begin());
  std::copy_n(datagram.begin() + 2 + SESSION_ID_BYTES, RANDOM_BYTES, out.client_random.begin());
  return true;
}

bool open_hello(Bytes datagram, const SessionKeys& keys, HelloBody& out) {
  HelloHeader h;
  if (!read_hello_header(datagram, h)) return false;
  // read_hello_header capped the datagram at MAX_DATAGRAM, so any plaintext fits this buffer.
  std::array<std::uint8_t, MAX_DATAGRAM> plain;
  const long n = open(plain.data(), datagram.data(), HELLO_HEADER_BYTES, datagram.data() + HELLO_HEADER_BYTES,
                      datagram.size() - HELLO_HEADER_BYTES, handshake_nonce(Direction::client_to_server, h.client_random),
                      keys.hello_client);
  // A failed open gives -1 and is refused here too; bytes past the body are ignored and not
  // checked to be zero.
  if (n < static_cast<long>(HELLO_BODY_BYTES)) return false;
  out = HelloBody{plain[0], plain[1], get_u16(plain.data() + 2)};
  return true;
}

std::size_t seal_welcome(MutableBytes out, const SessionKeys& keys, const Random& server_random,
                         const WelcomeBody& body) {
  constexpr std::size_t total = WELCOME_HEADER_BYTES + WELCOME_BODY_BYTES + TAG_BYTES;
  if (out.size() < total) return 0;
  out[0] = VERSION;
  out[1] = static_cast<std::uint8_t>(PacketType::welcome);
  std::copy(server_random.begin(), server_random.end(), out.begin() + 2);
  // Body offsets: client random at 0, connection id at 16, participant id at 20, keepalive at 24,
  // idle timeout at 26, max datagram at 30.
  std::array<std::uint8_t, WELCOME_BODY_BYTES> plain{};
  std::uint8_t* p = plain.data();
  std::copy(body.client_random.begin(), body.client_random.end(), p);
  put_u32(p + 16, body.connection_id);
  put_u32(p + 20, body.participant_id);
  put_u16(p + 24, body.keepalive_ms);
  put_u32(p + 26, body.idle_timeout_ms);
  put_u16(p + 30, body.max_datagram);
  seal(out.data() + WELCOME_HEADER_BYTES, out.data(), WELCOME_HEADER_BYTES, plain,
       handshake_nonce(Direction::server_to_client, server_random), keys.hello_server);
  return total;
}

bool open_welcome(Bytes datagram, const SessionKeys& keys, Random& server_random, WelcomeBody& out) {
  if (datagram.size() < WELCOME_HEADER_BYTES + WELCOME_BODY_BYTES + TAG_BYTES || datagram.size() > MAX_DATAGRAM)
    return false;
  if (datagram[0] != VERSION || datagram[1] != static_cast<std::uint8_t>(PacketType::welcome)) return false;
  Random random;
  std::copy_n(datagram.begin() + 2, RANDOM_BYTES, random.begin());
  std::array<std::uint8_t, MAX_DATAGRAM> plain;
  const long n = open(plain.data(), datagram.data(), WELCOME_HEADER_BYTES, datagram.data() + WELCOME_HEADER_BYTES,
                      datagram.size() - WELCOME_HEADER_BYTES, handshake_nonce(Direction::server_to_client, random),
                      keys.hello_server);
  if (n < static_cast<long>(WELCOME_BODY_BYTES)) return false;
  const std::uint8_t* p = plain.data();
  std::copy_n(p, RANDOM_BYTES, out.client_random.begin());
  out.connection_id = get_u32(p + 16);
  out.participant_id = get_u32(p + 20);
  out.keepalive_ms = get_u16(p + 24);
  out.idle_timeout_ms = get_u32(p + 26);
  out.max_datagram = get_u16(p + 30);
  // The caller's server_random and `out` are only written after the tag has verified.
  server_random = random;
  return true;
}

// REJECT carries no tag; its only link to a HELLO is the echoed client random.
std::size_t write_reject(MutableBytes out, const Random& client_random, RejectReason reason) {
  if (out.size() < REJECT_BYTES) return 0;
  out[0] = VERSION;
  out[1] = static_cast<std::uint8_t>(PacketType::reject);
  std::copy(client_random.begin(), client_random.end(), out.begin() + 2);
  out[2 + RANDOM_BYTES] = static_cast<std::uint8_t>(reason);
  return REJECT_BYTES;
}

bool read_reject(Bytes datagram, Random& client_random, RejectReason& reason) {
  // An exact size is required, so a padded or truncated REJECT is refused.
  if (datagram.size() != REJECT_BYTES || datagram[0] != VERSION ||
      datagram[1] != static_cast<std::uint8_t>(PacketType::reject))
    return false;
  std::copy_n(datagram.begin() + 2, RANDOM_BYTES, client_random.begin());
  reason = static_cast<RejectReason>(datagram[2 + RANDOM_BYTES]);
  return true;
}

void random_bytes(MutableBytes out) { randombytes_buf(out.data(), out.size()); }

// Example: with highest 5000, counter 3000 is refused because 2000 >= 1984. Counter 3100 tests bit
// 28 of word 48 % 32 = 16. WINDOW is one word short of the ring so that the word receiving a new
// highest never holds a live counter.
bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  if (highest_ - counter >= WINDOW) return false;
  return !((bits_[(counter >> 6) % WORDS] >> (counter & 63)) & 1);
}

// Call this only after the packet has opened; may_accept alone records nothing.
bool ReplayWindow::accept(std::uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (!any_) {
    bits_.fill(0);
  } else if (counter > highest_) {
    // Clear the words the window slides over (at most all of them).
    const std::uint64_t old_word = highest_ >> 6, new_word = counter >> 6;
    // Example: highest 100 (word 1) and counter 200 (word 3) clear words 2 and 3. A jump of 32 or
    // more words clears the whole ring.
    const std::uint64_t slide = std::min<std::uint64_t>(new_word - old_word, WORDS);
    for (std::uint64_t i = 1; i <= slide; ++i) bits_[(old_word + i) % WORDS] = 0;
  }
  // highest_ never decreases; an older counter only sets its bit.
  if (!any_ || counter > highest_) highest_ = counter;
  any_ = true;
  bits_[(counter >> 6) % WORDS] |= std::uint64_t{1} << (counter & 63);
  return true;
}

// Returns to the state of a new window, so the next counter is accepted whatever its value.
void ReplayWindow::reset() {
  bits_.fill(0);
  highest_ = 0;
  any_ = false;
}

}  // namespace juv::wire
