// Direct delivery: address texts, the payload, and frames received by real
// loopback listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.hpp"
#include "common/socket.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace kiv {
namespace {

using namespace std::literals;
using std::chrono::milliseconds;

// --- Address texts -------------------------------------------------------------

struct Accepted {
  std::string_view text;
  bool ipv6;
  std::uint16_t port;
  std::string_view canonical;  // SocketAddress::text() of the result
};

TEST(ParseAddress, AcceptsNumericAddressesWithPort) {
  const Accepted cases[] = {
      {"127.0.0.1:80", false, 80, "127.0.0.1:80"},
      {"0.0.0.0:0", false, 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", false, 65535, "255.255.255.255:65535"},
      {"10.20.30.40:00080", false, 80, "10.20.30.40:80"},
      {"[::1]:8080", true, 8080, "[::1]:8080"},
      {"[2001:DB8::A]:443", true, 443, "[2001:db8::a]:443"},
      {"[::ffff:127.0.0.1]:1", true, 1, "[::ffff:127.0.0.1]:1"},
      {"[fe80::1%7]:9", true, 9, "[fe80::1%7]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_address(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->is_ipv6(), c.ipv6);
    EXPECT_EQ(address->port(), c.port);
    EXPECT_EQ(address->text(), c.canonical);
  }
}

TEST(ParseAddress, RejectsNamesShorthandAndMalformedTexts) {
  const std::string_view cases[] = {
      // host names are never resolved
      "localhost:80", "example.com:80", "[localhost]:80", "[ip6-localhost]:80",
      // IPv4 shorthand and lookalikes
      "127.1:80", "127.0.1:80", "1.2.3.4.5:80", "0x7f.0.0.1:80", "127.0.0.01:80", "256.0.0.1:80",
      "+127.0.0.1:80", "127.0.0.-1:80", "127..0.1:80", "127.0.0.1.:80", "\xEF\xBC\x91" "27.0.0.1:80",
      // ports
      "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:99999999999999999999",
      "127.0.0.1:+80", "127.0.0.1:-1", "127.0.0.1:0x50", "127.0.0.1:8 0", "127.0.0.1:80:80",
      "127.0.0.1:\xEF\xBC\x98" "0",
      // white space and stray characters
      "", " 127.0.0.1:80", "127.0.0.1:80 ", "127.0.0.1 :80", "127.0.0.1:80\n", "\0" "127.0.0.1:80"sv,
      "127.0.0.1\0:80"sv, "127.0.0.1:8\0"sv,
      // IPv6 needs brackets and a port
      "::1:80", "fe80::1:80", "[::1]", "[::1]:", "[::1]80", "[::1]:65536", "[::1]:+80", "[::1]:80]",
      "[[::1]]:80", "[]:80", "[ ::1]:80", "[::1 ]:80", "[::g]:80", "[1.2.3.4]:80", "[::1:80",
      "[::1\0]:80"sv,
      // scopes
      "[::1%]:80", "[::1%1%2]:80", "[fe80::1%no-such-if0]:80", "[fe80::1%4294967296]:80",
      "[fe80::1%a b]:80",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(parse_address(text).has_value());
  }
}

TEST(ParseAddress, EmptyAddressDescribesItselfAndCannotConnect) {
  const SocketAddress none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.text(), "(no address)");
  const auto connected = connect_with_timeout(none, milliseconds(100));
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().text().find("connect"), std::string::npos) << connected.error().text();
}

// --- The payload -----------------------------------------------------------------

TEST(FormatMessage, ReplyLineThenBodyThenOneLineFeed) {
  struct Case {
    std::string_view from, body, payload;
  };
  const Case cases[] = {
      {"test-from", "hello", "__REPLY_TO__:test-from\nhello\n"},
      {"", "hi", "hi\n"},
      {"a", "one\ntwo\n\nthree", "__REPLY_TO__:a\none\ntwo\n\nthree\n"},
      {"a", "ends with a line feed\n", "__REPLY_TO__:a\nends with a line feed\n\n"},
      {"", "", "\n"},
      {"", "\xC3\xA9", "\xC3\xA9\n"},
      {"b\xC3\xA9", "x\0y"sv, "__REPLY_TO__:b\xC3\xA9\nx\0y\n"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(format_message(c.from, c.body), c.payload);
  }
}

TEST(WriteMessage, ClosedSocketIsAnErrorNotACrash) {
  Socket closed;
  const auto written = write_message(closed, "a", "hi");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("write"), std::string::npos) << written.error().text();
}

TEST(IoErrorText, SaysWhatFailedAndTheSystemCode) {
  EXPECT_EQ((IoError{"connect to 127.0.0.1:9", 111, "Connection refused"}.text()),
            "connect to 127.0.0.1:9: Connection refused (os error 111)");
  EXPECT_EQ((IoError{"write frame", 0, "too long"}.text()), "write frame: too long");
}

#ifndef _WIN32

// --- Loopback listeners (POSIX) -------------------------------------------------------

constexpr auto kPeerWait = std::chrono::seconds(10);  // bound on every wait for the other side

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// Waits until `fd` has something to read (or a connection to accept).
bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds(kPeerWait).count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Everything the peer sends until it closes (or stops sending for kPeerWait).
std::string read_to_end(const Socket& peer) {
  std::string bytes;
  char buffer[65536];
  while (wait_readable(fd_of(peer))) {
    const ssize_t got = ::recv(fd_of(peer), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// At least `count` bytes from the peer, or fewer if it closes first.
std::string read_at_least(const Socket& peer, std::size_t count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count && wait_readable(fd_of(peer))) {
    const ssize_t got = ::recv(fd_of(peer), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string loopback_text(int family, std::uint16_t port) {
  return family == AF_INET6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

// A socket bound to the loopback address of `family` on a port the system
// picks; invalid when the family is not available here.
Socket bound_loopback(int family, std::uint16_t& port) {
  Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Socket();
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_loopback;
    std::memcpy(&storage, &sin6, sizeof sin6);
    length = sizeof sin6;
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&storage, &sin, sizeof sin);
    length = sizeof sin;
  }
  if (::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return Socket();
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Socket();
  port = family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port)
                            : ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return socket;
}

// A listening loopback socket and its address as parse_address gives it.
struct Listener {
  Socket socket;
  SocketAddress address;

  static std::optional<Listener> open(int family, int backlog = 8) {
    std::uint16_t port = 0;
    Socket socket = bound_loopback(family, port);
    if (!socket.valid() || ::listen(fd_of(socket), backlog) != 0) return std::nullopt;
    auto address = parse_address(loopback_text(family, port));
    if (!address) return std::nullopt;
    return Listener{std::move(socket), *address};
  }

  // The next connection, or an invalid socket after kPeerWait.
  Socket accept_one() const {
    if (!wait_readable(fd_of(socket))) return Socket();
    return Socket(::accept4(fd_of(socket), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(ParseAddressPosix, ScopeMayNameAnInterface) {
  const unsigned index = ::if_nametoindex("lo");
  if (index == 0) GTEST_SKIP() << "no interface named lo";
  const auto address = parse_address("[fe80::1%lo]:5");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->text(), "[fe80::1%" + std::to_string(index) + "]:5");
}

// The address of a loopback port where nothing listens (bound, then closed).
std::optional<SocketAddress> dead_port(int family) {
  std::uint16_t port = 0;
  if (!bound_loopback(family, port).valid()) return std::nullopt;
  return parse_address(loopback_text(family, port));
}

// Compares byte strings by size, first difference and, for short ones, text.
void expect_same_bytes(const std::string& actual, const std::string& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  if (expected.size() <= 256) {
    EXPECT_EQ(testing::PrintToString(actual), testing::PrintToString(expected));
    return;
  }
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
  EXPECT_TRUE(diff.first == actual.end()) << "first difference at byte " << (diff.first - actual.begin());
}

// Runs each test once over IPv4 and once over IPv6 (skipped without ::1).
class Loopback : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    listener_ = Listener::open(GetParam());
    if (!listener_) {
      if (GetParam() == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
      FAIL() << "cannot listen on 127.0.0.1";
    }
  }
  const Listener& listener() const { return *listener_; }

 private:
  std::optional<Listener> listener_;
};

INSTANTIATE_TEST_SUITE_P(Family, Loopback, testing::Values(AF_INET, AF_INET6),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET6 ? std::string("IPv6") : std::string("IPv4");
                         });

TEST_P(Loopback, ListenerReceivesExactlyTheFrame) {
  struct Case {
    std::string name, from, body, frame;
  };
  const std::string big_body(0x01020304 - 1, 'x');  // length field 01 02 03 04
  const std::vector<Case> cases = {
      {"sender and body", "a", "hi", "\0\0\0\x12"s + "__REPLY_TO__:a\nhi\n"},
      {"empty sender", "", "hi", "\0\0\0\x03"s + "hi\n"},
      {"several lines", "a", "one\ntwo\n\nthree", "\0\0\0\x1E"s + "__REPLY_TO__:a\none\ntwo\n\nthree\n"},
      {"non-ASCII counted in bytes", "", "\xC3\xA9", "\0\0\0\x03\xC3\xA9\n"s},
      {"every byte of the length", "", big_body, "\x01\x02\x03\x04"s + big_body + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto received = std::async(std::launch::async, [&] {
      // To the end: nothing may follow the payload.
      return read_to_end(listener().accept_one());
    });
    {
      auto stream = connect_with_timeout(listener().address, milliseconds(2000));
      ASSERT_TRUE(stream) << stream.error().text();
      const auto written = write_message(*stream, c.from, c.body);
      EXPECT_TRUE(written) << written.error().text();
    }  // closed here: the peer sees the end of the frame
    expect_same_bytes(received.get(), c.frame);
  }
}

// The sender reads nothing back. The peer's bytes are in our receive buffer
// before the frame is written; the frame is read in full before we close,
// because closing over unread data resets the connection.
TEST_P(Loopback, PeerThatAnswersDoesNotChangeTheResult) {
  const std::string frame = "\0\0\0\x12"s + "__REPLY_TO__:a\nhi\n";
  auto received = std::async(std::launch::async, [&] {
    Socket peer = listener().accept_one();
    if (!peer.valid() || !peer.write_all("HELLO\n")) return std::string();
    return read_at_least(peer, frame.size());
  });
  auto stream = connect_with_timeout(listener().address, milliseconds(2000));
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE(wait_readable(fd_of(*stream)));  // the answer has arrived
  const auto written = write_message(*stream, "a", "hi");
  EXPECT_TRUE(written) << written.error().text();
  expect_same_bytes(received.get(), frame);
}

TEST_P(Loopback, ConnectedStreamIsBlockingAndCloseOnExec) {
  auto accepted = std::async(std::launch::async, [&] { return listener().accept_one(); });
  auto stream = connect_with_timeout(listener().address, milliseconds(2000));
  ASSERT_TRUE(stream) << stream.error().text();
  const int fd = fd_of(*stream);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(accepted.get().valid());
}

TEST_P(Loopback, PortWithoutListenerIsRefused) {
  const auto address = dead_port(GetParam());
  ASSERT_TRUE(address);
  const auto connected = connect_with_timeout(*address, milliseconds(2000));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, ECONNREFUSED);
  EXPECT_NE(connected.error().text().find(address->text()), std::string::npos) << connected.error().text();
}

// A listener with a full backlog that never accepts drops further SYNs, so a
// connect hangs until its time-out. How many connections fit the backlog is
// the kernel's business: connect until one does not get through.
TEST_P(Loopback, ConnectGivesUpAtTheTimeOut) {
  auto full = Listener::open(GetParam(), 0);
  ASSERT_TRUE(full);
  const auto timeout = milliseconds(150);
  std::vector<Socket> queued;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto connected = connect_with_timeout(full->address, timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    if (connected) {
      queued.push_back(std::move(connected).value());
      continue;
    }
    EXPECT_EQ(connected.error().code, ETIMEDOUT) << connected.error().text();
    EXPECT_NE(connected.error().text().find(full->address.text()), std::string::npos);
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, std::chrono::seconds(5));  // sanity bound only
    return;
  }
  GTEST_SKIP() << "the kernel kept accepting connections into a full backlog";
}

// A peer that never reads takes only what the socket buffers hold: the
// write gives up at the frame's time limit with a time-out error, and the
// stream keeps its blocking mode.
TEST_P(Loopback, FrameWriteGivesUpAtItsTimeOut) {
  auto accepted = std::async(std::launch::async, [&] { return listener().accept_one(); });
  auto stream = connect_with_timeout(listener().address, milliseconds(2000));
  ASSERT_TRUE(stream) << stream.error().text();
  const Socket peer = accepted.get();  // kept open, never read
  ASSERT_TRUE(peer.valid());
  const std::string body(32 << 20, 'w');
  const auto timeout = milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto written = write_message(*stream, "a", body, timeout);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ETIMEDOUT) << written.error().text();
  EXPECT_NE(written.error().text().find("write frame payload"), std::string::npos) << written.error().text();
  EXPECT_GE(took, timeout);
  EXPECT_LT(took, std::chrono::seconds(30));  // sanity bound only
  EXPECT_EQ(::fcntl(fd_of(*stream), F_GETFL) & O_NONBLOCK, 0);
}

// --- A peer that hangs up -------------------------------------------------------------

// Restores the default action of SIGPIPE (end the process) for one test, so
// a write that raised it would kill the test rather than pass silently.
class DefaultSigpipe {
 public:
  DefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, &old_);
  }
  ~DefaultSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

TEST_P(Loopback, PeerThatHangsUpGivesAWriteErrorNotSigpipe) {
  const DefaultSigpipe sigpipe_kills;
  // Far more than the socket buffers hold, so the write is still going on
  // when the peer's reset arrives.
  const std::string body(8 << 20, 'z');
  for (const bool reads_first : {false, true}) {
    SCOPED_TRACE(reads_first ? "peer reads a little, then closes" : "peer closes at once");
    auto peer_done = std::async(std::launch::async, [&] {
      Socket peer = listener().accept_one();
      if (reads_first) (void)read_at_least(peer, 64 * 1024);
    });
    auto stream = connect_with_timeout(listener().address, milliseconds(2000));
    ASSERT_TRUE(stream) << stream.error().text();
    if (!reads_first) peer_done.wait();  // the peer is gone before we write
    const auto written = write_message(*stream, "a", body);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("write frame"), std::string::npos) << written.error().text();
    EXPECT_TRUE(written.error().code == EPIPE || written.error().code == ECONNRESET) << written.error().text();
    peer_done.get();
  }
}

// --- Payloads too long for the length field ---------------------------------------------

// A read-only mapping of zero pages that are never touched: lets a body of
// 4 GiB be handed over without memory to back it.
class HugeZeroMapping {
 public:
  explicit HugeZeroMapping(std::size_t size) : size_(size) {
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED) data_ = static_cast<const char*>(at);
  }
  ~HugeZeroMapping() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  HugeZeroMapping(const HugeZeroMapping&) = delete;
  HugeZeroMapping& operator=(const HugeZeroMapping&) = delete;
  const char* data() const { return data_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_;
};

TEST_P(Loopback, PayloadBeyondTheLengthFieldIsRefusedBeforeAnyByte) {
  if constexpr (sizeof(std::size_t) <= 4) {
    GTEST_SKIP() << "a 4 GiB body cannot exist in a 32-bit process";
  } else {
    constexpr std::size_t kLimit = 0xFFFFFFFFull;
    const HugeZeroMapping mapping(kLimit + 1);
    if (mapping.data() == nullptr) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    struct Case {
      std::string_view from;
      std::size_t body_size;  // each makes a payload of exactly 2^32 bytes
    };
    for (const Case c : {Case{"", kLimit}, Case{"a", kLimit - 15}}) {
      SCOPED_TRACE(c.from);
      auto received = std::async(std::launch::async, [&] { return read_to_end(listener().accept_one()); });
      {
        auto stream = connect_with_timeout(listener().address, milliseconds(2000));
        ASSERT_TRUE(stream) << stream.error().text();
        const auto written = write_message(*stream, c.from, std::string_view(mapping.data(), c.body_size));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, 0);
        EXPECT_NE(written.error().text().find("length"), std::string::npos) << written.error().text();
      }
      EXPECT_EQ(received.get(), "");
    }
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace kiv
