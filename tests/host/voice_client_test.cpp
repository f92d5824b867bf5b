// The SFU voice client: token decoding, resolution and the connected UDP socket on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "voice/client.hpp"

namespace juv {
namespace {

using voice::hex_decode;
using voice::VoiceClient;

const std::string kToken = "00112233445566778899aabbccddeeff";

// The same 16-byte token is used in every connect test; later checks read its bytes back, e.g.
// byte 1 is 0x11 and byte 0 is 0x00.
TEST(HexDecode, TokensAndTheirErrors) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
    std::size_t bytes;
  };
  // Error positions are the offset of the first character of the failing pair: in "0011g2" the 'g'
  // sits in the pair that starts at 4, so 4 is reported rather than 5.
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", std::nullopt, 16},
      {"00112233445566778899aabbccddeeff", std::nullopt, 16},
      {"00112233445566778899aAbBcCdDeEfF", std::nullopt, 16},
      {"", std::nullopt, 0},
      {std::string(31, 'a'), "Hex string must have even length", 0},
      {"abcg", "Invalid hex at position 2: invalid digit found in string", 0},
      {"0011g2", "Invalid hex at position 4: invalid digit found in string", 0},
      {"00+1", "Invalid hex at position 2: invalid digit found in string", 0},
      // "é" is two bytes (offsets 2 and 3); the pair holding its first byte starts at 2.
      {"00\xC3\xA9", "Invalid hex at position 2: invalid digit found in string", 0},
      {"0\xC3\xA9" "0", "Invalid hex at position 0: invalid digit found in string", 0},
      {"zz1", "Hex string must have even length", 0},  // length is checked first
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    EXPECT_EQ(error_of(r), c.error) << c.text;
    // A failed decode is compared as 0 bytes, so each error case also sets bytes to 0; empty input
    // succeeds with 0 bytes.
    EXPECT_EQ(r ? r->size() : 0, c.bytes) << c.text;
  }
  // Mixed case must give identical bytes; index 10 comes from the pair "aa" and index 15 from
  // "ff".
  auto upper = *hex_decode("00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(upper, *hex_decode("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(upper, *hex_decode("00112233445566778899aAbBcCdDeEfF"));
  EXPECT_EQ(upper[10], 0xAA);
  EXPECT_EQ(upper[15], 0xFF);
}

// One client is reused across all cases, so each rejection must leave it in its default state with
// no socket and an untouched token. 31 chars trip the even-length check; 34 chars decode to 17
// bytes and trip the size check.
TEST(VoiceClientConnect, RejectsBadTokensWithoutChangingState) {
  test::LogCapture logs;
  const std::pair<std::string, std::string> cases[] = {
      {"", "Session token must be 16 bytes (32 hex chars), got 0 bytes"},
      {std::string(31, '1'), "Hex string must have even length"},
      {std::string(34, '1'), "Session token must be 16 bytes (32 hex chars), got 17 bytes"},
      {"0011g233445566778899aabbccddeeff", "Invalid hex at position 4: invalid digit found in string"},
  };
  VoiceClient c;
  for (const auto& [token, text] : cases) {
    EXPECT_EQ(error_of(c.connect("127.0.0.1", 5000, token)), text) << token;
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.socket(), nullptr);
    EXPECT_EQ(c.session_token(), (std::array<std::uint8_t, 16>{}));
  }
  // Rejected tokens must not produce any log record at all.
  EXPECT_TRUE(logs.records().empty());
}

// A UDP listener on loopback that reports whether anything arrived.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binding loopback with port 0 lets the kernel pick a free port, which getsockname then reads
  // back into port.
  explicit Listener(int family) {
    fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(fd); }
  // poll returns a positive count only when a datagram is waiting, so false means nothing arrived
  // within ms.
  bool received_within(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
};

// Counts every socket this process holds, the listener's included, so callers compare counts taken
// at two moments rather than absolute values.
int open_sockets() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not NUL-terminate, so the buffer starts zeroed and one byte is kept free; "."
    // and ".." are not links and fail readlink, so they are skipped.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

// The listener supplies a real port so that, in the host cases, only the host check can fail. The
// explicit length 18 keeps the embedded NUL inside the std::string.
TEST(VoiceClientConnect, RefusesPortZeroAndHostsWithControlCharacters) {
  Listener listener(AF_INET);
  struct Case {
    std::string host;
    std::uint16_t port;
    const char* error;
  };
  for (const auto& c : {Case{"127.0.0.1", 0, "Voice server port must not be 0"},
                        Case{std::string("127.0.0.1\0.example", 18), listener.port,
                             "Voice server host must not contain control characters"},
                        Case{"127.0.0.1\r\n", listener.port, "Voice server host must not contain control characters"},
                        Case{"local\x7fhost", listener.port, "Voice server host must not contain control characters"}}) {
    VoiceClient client;
    EXPECT_EQ(error_of(client.connect(c.host, c.port, kToken)), c.error);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.socket(), nullptr);
  }
}

// "[::1]" is accepted like "::1", and both display bracketed; IPv4 displays without brackets.
TEST(VoiceClientConnect, ConnectsOnLoopbackOfEitherFamilyWithoutSending) {
  struct Case {
    int family;
    std::string host;
    std::string display;  // with the port appended
  };
  for (const auto& c : {Case{AF_INET, "127.0.0.1", "127.0.0.1:"}, Case{AF_INET6, "::1", "[::1]:"},
                        Case{AF_INET6, "[::1]", "[::1]:"}}) {
    SCOPED_TRACE(c.host);
    Listener listener(c.family);
    test::LogCapture logs;
    VoiceClient client;
    ASSERT_EQ(error_of(client.connect(c.host, listener.port, kToken)), std::nullopt);
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.sequence(), 0);
    EXPECT_EQ(client.session_token()[1], 0x11);
    EXPECT_EQ(client.sfu_addr()->to_string(), c.display + std::to_string(listener.port));
    // Bound to an ephemeral port of the peer's family (an IPv4 socket cannot reach ::1).
    auto local = client.socket()->local_address();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->family(), c.family);
    EXPECT_NE(local->port(), 0);
    EXPECT_EQ(logs.lines(voice::CLIENT_LOG_TARGET),
              (std::vector<std::string>{"INFO Connected to SFU sfu_addr=" + c.display + std::to_string(listener.port)}));
    // Connecting a UDP socket only records the peer, so nothing should reach the listener in 200
    // ms.
    EXPECT_FALSE(listener.received_within(200));
  }
}

// The client is expected to take the resolver's first result. Only an IPv4 listener exists, but
// connect sends nothing, so an IPv6 first result still succeeds.
TEST(VoiceClientConnect, LocalhostConnectsWhateverFamilyItResolvesToFirst) {
  Listener v4(AF_INET);
  VoiceClient client;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // The service "1" only makes getaddrinfo return entries; the family order is what is read.
  ASSERT_EQ(getaddrinfo("localhost", "1", &hints, &list), 0);
  int first_family = list->ai_family;
  freeaddrinfo(list);
  ASSERT_EQ(error_of(client.connect("localhost", v4.port, kToken)), std::nullopt);
  EXPECT_EQ(client.sfu_addr()->family(), first_family);
  EXPECT_EQ(client.socket()->local_address()->family(), first_family);
}

TEST(VoiceClientConnect, UnknownHostFailsWithTheResolverTextAndKeepsTheConnection) {
  Listener listener(AF_INET);
  VoiceClient client;
  ASSERT_EQ(error_of(client.connect("127.0.0.1", listener.port, kToken)), std::nullopt);
  auto socket = client.socket();
  std::string other_token(32, 'f');
  auto err = error_of(client.connect("no-such-host.invalid", 5000, other_token));
  ASSERT_TRUE(err);
  // Any of the three resolver texts is accepted because the environment decides whether the name
  // is unknown or the lookup fails temporarily or permanently.
  EXPECT_TRUE(*err == gai_strerror(EAI_NONAME) || *err == gai_strerror(EAI_AGAIN) || *err == gai_strerror(EAI_FAIL))
      << *err;
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.socket(), socket);
  // The token is validated and stored before resolution, so the second token's 0xFF shows even
  // though the old socket stays.
  EXPECT_EQ(client.session_token()[0], 0xFF);  // a valid token is kept even though the connect failed
}

TEST(VoiceClientConnect, ReconnectReplacesTheSocketAndDisconnectClosesIt) {
  Listener listener(AF_INET);
  test::LogCapture logs;
  VoiceClient client;
  // Measured after the listener exists, so only the client's socket changes the count.
  int before = open_sockets();
  ASSERT_EQ(error_of(client.connect("127.0.0.1", listener.port, kToken)), std::nullopt);
  ASSERT_EQ(error_of(client.connect("127.0.0.1", listener.port, kToken)), std::nullopt);
  // before + 1 rather than + 2: the reconnect closed the first socket.
  EXPECT_EQ(open_sockets(), before + 1);
  int fd = client.socket()->fd();
  client.disconnect();
  EXPECT_EQ(open_sockets(), before);
  // F_GETFD returning -1 shows the descriptor itself was closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.sfu_addr());
  EXPECT_EQ(client.session_token()[1], 0x11);
  // A second disconnect is accepted and logs again, giving the two "Disconnected" lines below.
  client.disconnect();
  auto conn = "INFO Connected to SFU sfu_addr=127.0.0.1:" + std::to_string(listener.port);
  EXPECT_EQ(logs.lines(voice::CLIENT_LOG_TARGET),
            (std::vector<std::string>{conn, conn, "INFO Disconnected from SFU", "INFO Disconnected from SFU"}));
}

}  // namespace
}  // namespace juv
