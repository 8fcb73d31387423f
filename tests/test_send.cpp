// The send command against a temporary HOME: real perches, real spools and
// registry, real child processes, and a real loopback listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/kivery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "kiv/send.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kiv {
namespace {

// --- A loopback TCP listener standing in for a registered agent. ---------

#ifdef _WIN32
using NativeSocket = SOCKET;
const NativeSocket kNoSocket = INVALID_SOCKET;
void close_socket(NativeSocket s) { ::closesocket(s); }
int poll_one(pollfd* fd, int timeout_ms) { return ::WSAPoll(fd, 1, timeout_ms); }
void start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using NativeSocket = int;
const NativeSocket kNoSocket = -1;
void close_socket(NativeSocket s) { ::close(s); }
int poll_one(pollfd* fd, int timeout_ms) { return ::poll(fd, 1, timeout_ms); }
void start_sockets() {}
#endif

// A socket bound to a free port on 127.0.0.1; listening when asked.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening, int backlog = 4) {
    start_sockets();
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd_ == kNoSocket) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        (listening && ::listen(fd_, backlog) != 0)) {
      close_socket(fd_);
      throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() { close(); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  NativeSocket fd() const { return fd_; }
  // Closing a listening socket resets the connections nobody accepted.
  void close() {
    if (fd_ != kNoSocket) close_socket(fd_);
    fd_ = kNoSocket;
  }
  // True when a connection waits to be accepted. A connect completes in the
  // kernel before the connecting call returns, so no wait is needed.
  bool has_pending_connection() const {
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    return poll_one(&p, 0) > 0;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  NativeSocket fd_ = kNoSocket;
  std::uint16_t port_ = 0;
};

// Accepts one connection and records every byte until the peer ends its
// side; then, as a listener does once it has stored the message, answers with
// the receipt (or, told not to, closes without it, as a listener killed
// before its commit does).
class Listener {
 public:
  explicit Listener(bool answer = true) : port_(true), answer_(answer), thread_([this] { run(); }) {}
  ~Listener() {
    stop_ = true;
    thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string address() const { return port_.address(); }

  // The bytes of the one connection, once its peer has closed it (empty
  // when nobody connected within a generous bound).
  std::string received() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return bytes_;
  }

 private:
  // Waits for `fd` to become readable, giving up when stopped.
  bool wait_readable(NativeSocket fd) {
    while (!stop_) {
      pollfd p{};
      p.fd = fd;
      p.events = POLLIN;
      if (poll_one(&p, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    if (!wait_readable(port_.fd())) return;
    const NativeSocket conn = ::accept(port_.fd(), nullptr, nullptr);
    if (conn == kNoSocket) return;
    char buf[4096];
    while (wait_readable(conn)) {
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes_.append(buf, static_cast<std::size_t>(n));
    }
    if (answer_) (void)::send(conn, &kReceipt, 1, 0);
    close_socket(conn);
    done_ = true;
  }

  LoopbackPort port_;
  bool answer_ = true;
  std::string bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The frame a registered agent receives for `from` and `body`.
std::string frame(std::string_view from, std::string_view body) {
  std::string payload = from.empty() ? std::string() : "__REPLY_TO__:" + std::string(from) + "\n";
  payload += std::string(body) + "\n";
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

// Every code point with the White_Space property, in UTF-8.
const std::vector<std::string> kAllWhiteSpace = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// --- Fixture ---------------------------------------------------------------

struct Message {
  std::string from_id;
  std::string body;
  std::int64_t ttl_seconds;
  std::int64_t delivered;
  bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os) {
  *os << "{from_id=\"" << m.from_id << "\", body=\"" << m.body << "\", ttl=" << m.ttl_seconds
      << ", delivered=" << m.delivered << "}";
}

class SendTest : public test::TempHomeTest {
 protected:
  fs::path perch(std::string_view id) const { return join(kivery(), id); }

  // The rows of the perch's spool, oldest first; empty when it has none.
  std::vector<Message> spooled(std::string_view id) const {
    const auto file = perch(id) / "spool.db";
    std::vector<Message> out;
    if (!fs::is_regular_file(file)) return out;
    auto db = Database::open(file, 5000);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    auto stmt = db->prepare("SELECT from_id, body, ttl_seconds, delivered FROM messages ORDER BY id", "read");
    EXPECT_TRUE(stmt) << stmt.error().text();
    if (!stmt) return out;
    for (;;) {
      auto step = stmt->step();
      EXPECT_TRUE(step);
      if (!step || *step == Statement::Step::Done) break;
      out.push_back({stmt->column_text(0).value_or("?"), stmt->column_text(1).value_or("?"),
                     stmt->column_int64(2), stmt->column_int64(3)});
    }
    return out;
  }

  // Writes a registry entry the way a listening agent does (a pid outside
  // 0..2^32-1 stands for an unreadable one).
  void register_agent(std::string_view id, std::string_view address, std::int64_t pid) const {
    auto db = open_registry(kivery_dir());
    ASSERT_TRUE(db) << db.error().text();
    auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                            "register");
    ASSERT_TRUE(stmt) << stmt.error().text();
    // Written now, as a listener writes its entry: after the agent started.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    stmt->bind(1, id).bind(2, address).bind(3, pid).bind(4, fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now)));
    auto r = stmt->run();
    ASSERT_TRUE(r) << r.error().text();
  }

  // The pid of the entry of `id`, nullopt when there is none.
  std::optional<std::int64_t> registered_pid_of(std::string_view id) const {
    auto db = Database::open(kivery() / ".registry", 5000);
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT pid FROM agents WHERE id = ?1", "pid");
    EXPECT_TRUE(stmt) << stmt.error().text();
    stmt->bind(1, id);
    auto step = stmt->step();
    EXPECT_TRUE(step);
    if (!step || *step != Statement::Step::Row) return std::nullopt;
    return stmt->column_int64(0);
  }

  bool is_registered(std::string_view id) const {
    auto db = Database::open(kivery() / ".registry", 5000);
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT COUNT(*) FROM agents WHERE id = ?1", "count");
    EXPECT_TRUE(stmt) << stmt.error().text();
    stmt->bind(1, id);
    auto step = stmt->step();
    EXPECT_TRUE(step && *step == Statement::Step::Row);
    return stmt->column_int64(0) == 1;
  }

  // Every path below HOME, to show that a call created nothing.
  std::set<fs::path> tree() const {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home())) out.insert(e.path());
    return out;
  }

  static SendOutcome sent(std::string_view target, std::string_view from, std::string_view message) {
    auto r = send_result(target, from, message);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SendOutcome{"<error>", SendStatus::NoPerch, false};
  }

  static void expect_outcome(const SendOutcome& o, std::string_view target, SendStatus status) {
    EXPECT_EQ(o.target, target);
    EXPECT_EQ(json_name(o.status), json_name(status));
    EXPECT_EQ(o.queued, status == SendStatus::Queued);
  }
};

// --- Trimming --------------------------------------------------------------

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  for (const auto& ws : kAllWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(ws));
    EXPECT_EQ(trim_white_space(ws + ws + "a" + ws + "b" + ws), "a" + ws + "b");
  }
  std::string all;
  for (const auto& ws : kAllWhiteSpace) all += ws;
  EXPECT_EQ(trim_white_space(all), "");
  EXPECT_EQ(trim_white_space(all + "x\n y" + all), "x\n y");
}

TEST(TrimWhiteSpace, KeepsLookalikesAndIllFormedBytes) {
  const std::vector<std::string> kept = {
      "\xE2\x80\x8B",  // U+200B ZERO WIDTH SPACE
      "\xEF\xBB\xBF",  // U+FEFF BYTE ORDER MARK
      "\xE1\xA0\x8E",  // U+180E MONGOLIAN VOWEL SEPARATOR (no longer White_Space)
      "\x1C",          // U+001C FILE SEPARATOR
      "\xC2\x84",      // U+0084
      "\xE2\x80\x8C",  // U+200C
      "\xFF",          // not UTF-8 at all
      "\x80",          // a lone continuation byte
      "\xE2\x80",      // a cut-off U+2000
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(testing::PrintToString(k));
    EXPECT_EQ(trim_white_space(" " + k + "a" + k + " "), k + "a" + k);
  }
}

// --- Refusals --------------------------------------------------------------

TEST_F(SendTest, TargetWithoutPerchIsNoPerchAndNothingIsCreated) {
  for (const char* message : {"hello", "   ", ""}) {
    SCOPED_TRACE(message);
    const auto outcome = sent("nonexistent-test-perch-xyz", "test-from", message);
    expect_outcome(outcome, "nonexistent-test-perch-xyz", SendStatus::NoPerch);
    EXPECT_FALSE(fs::exists(perch("nonexistent-test-perch-xyz")));
    EXPECT_FALSE(fs::exists(kivery() / ".registry"));
  }
  // The target is the argument itself, blanks and all.
  expect_outcome(sent("  spaced  ", "f", "hi"), "  spaced  ", SendStatus::NoPerch);
}

TEST_F(SendTest, TargetsThatAreNotPlainIdsHaveNoPerchEvenWhenThePathExists) {
  // Paths these ids would name if they were simply joined, made to look
  // like online perches.
  write(kivery() / "a" / "b" / "ready", "");
  write(kivery() / "ready", "");
  write(vantle() / "ready", "");
#ifndef _WIN32
  write(kivery() / "a\\b" / "ready", "");
  write(kivery() / "a:b" / "ready", "");
#endif
  const auto before = tree();
  for (const char* target : {"", ".", "..", "a/b", "a\\b", "a:b", "../kivery/a"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(perch_is_online(target));
    expect_outcome(sent(target, "test-from", "hello"), target, SendStatus::NoPerch);
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(SendTest, BlankMessageToAPerchIsEmptyMessageAndNothingIsStored) {
  make_perch("test-empty-body-perch");
  make_perch("online-perch");
  write(perch("online-perch") / "ready", "");
  std::string all;
  for (const auto& ws : kAllWhiteSpace) all += ws;
  const auto before = tree();
  for (const char* target : {"test-empty-body-perch", "online-perch"}) {
    for (const std::string& message : {std::string("   "), std::string(), all}) {
      SCOPED_TRACE(std::string(target) + " / " + testing::PrintToString(message));
      expect_outcome(sent(target, "test-from", message), target, SendStatus::EmptyMessage);
    }
  }
  EXPECT_EQ(tree(), before);  // no spool, no marker, no registry
}

// --- The online test decides the status --------------------------------------

TEST_F(SendTest, StatusFollowsTheOnlineTestAndTheMessageIsSpooled) {
  test::Child live;
  const std::string live_pid = std::to_string(live.pid());
  const std::string dead_pid = std::to_string(test::dead_pid());

  struct Case {
    const char* name;
    bool ready;
    std::optional<std::string> info;  // info.json text; nullopt: no file
    SendStatus expected;
  };
  const std::vector<Case> cases = {
      {"no-ready-no-info", false, std::nullopt, SendStatus::Queued},
      {"no-ready-live-pid", false, descriptor("listener", live_pid), SendStatus::Queued},
      {"ready-no-info", true, std::nullopt, SendStatus::Sent},
      {"ready-malformed-info", true, std::string("{\"pid\":"), SendStatus::Sent},
      {"ready-text-pid", true, descriptor("live", "\"4242\""), SendStatus::Sent},
      {"ready-live-pid", true, descriptor("listener", live_pid), SendStatus::Sent},
      {"ready-dead-pid-live-parent", true, descriptor("live", dead_pid, live_pid), SendStatus::Sent},
      {"ready-dead-pid-dead-parent", true, descriptor("live", dead_pid, dead_pid), SendStatus::Queued},
      {"ready-dead-pid-no-parent", true, descriptor("live", dead_pid), SendStatus::Queued},
      {"ready-dead-pid-null-parent", true, descriptor("live", dead_pid, "null"), SendStatus::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_perch(c.name);
    if (c.ready) write(perch(c.name) / "ready", "");
    if (c.info) write(perch(c.name) / "info.json", *c.info);

    EXPECT_EQ(perch_is_online(c.name), c.expected == SendStatus::Sent);
    expect_outcome(sent(c.name, "test-from", "hello"), c.name, c.expected);
    EXPECT_EQ(spooled(c.name), (std::vector<Message>{{"test-from", "hello", 0, 0}}));
    EXPECT_TRUE(fs::is_regular_file(perch(c.name) / ".has-messages"));
    EXPECT_EQ(fs::file_size(perch(c.name) / ".has-messages"), 0u);
  }
}

TEST_F(SendTest, TrimmedBodyIsStoredWithItsInnerLineBreaks) {
  make_perch("p");
  expect_outcome(sent("p", "test-from", " \t\r\n first line\n\n  second\t \xE3\x80\x80\r\n"), "p",
                 SendStatus::Queued);
  EXPECT_EQ(spooled("p"), (std::vector<Message>{{"test-from", "first line\n\n  second", 0, 0}}));
}

TEST_F(SendTest, TargetWithBlanksIsReturnedUnchanged) {
#ifdef _WIN32
  // Windows drops trailing blanks from a path's last name, so a perch named
  // with one cannot hold a spool there; a leading blank is kept.
  const std::string target = " spaced";
#else
  const std::string target = " spaced ";
#endif
  make_perch(target);
  expect_outcome(sent(target, "f", "hi"), target, SendStatus::Queued);
  EXPECT_EQ(spooled(target), (std::vector<Message>{{"f", "hi", 0, 0}}));
}

TEST_F(SendTest, EmptySenderIsStoredAsEmptyFromId) {
  // A default-constructed view has no characters behind it at all.
  for (const std::string_view from : {std::string_view(""), std::string_view()}) {
    SCOPED_TRACE(from.data() == nullptr ? "default-constructed" : "empty literal");
    const fs::path dir = make_perch("p");
    expect_outcome(sent("p", from, "hi"), "p", SendStatus::Queued);
    EXPECT_EQ(spooled("p"), (std::vector<Message>{{"", "hi", 0, 0}}));
    fs::remove_all(dir);
  }
}

TEST_F(SendTest, DeliveryCreatesAMissingRegistry) {
  make_perch("p");
  ASSERT_FALSE(fs::exists(kivery() / ".registry"));
  expect_outcome(sent("p", "f", "hi"), "p", SendStatus::Queued);
  ASSERT_TRUE(fs::is_regular_file(kivery() / ".registry"));
  auto db = Database::open(kivery() / ".registry", 5000);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT COUNT(*) FROM agents", "count");
  ASSERT_TRUE(stmt) << stmt.error().text();
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_int64(0), 0);
}

// --- Direct delivery -------------------------------------------------------

TEST_F(SendTest, RegisteredListenerGetsTheFrameAndNothingIsSpooled) {
  test::Child agent;
  struct Case {
    const char* target;
    const char* from;
    bool ready;
    SendStatus expected;  // still the online test's verdict
  };
  for (const Case& c : {Case{"offline", "test-from", false, SendStatus::Queued},
                        Case{"online", "", true, SendStatus::Sent}}) {
    SCOPED_TRACE(c.target);
    make_perch(c.target);
    if (c.ready) write(perch(c.target) / "ready", "");
    Listener listener;
    register_agent(c.target, listener.address(), agent.pid());

    expect_outcome(sent(c.target, c.from, "\n line one\nline two \n"), c.target, c.expected);
    EXPECT_EQ(listener.received(), frame(c.from, "line one\nline two"));
    EXPECT_FALSE(fs::exists(perch(c.target) / "spool.db"));
    EXPECT_FALSE(fs::exists(perch(c.target) / ".has-messages"));
    EXPECT_TRUE(is_registered(c.target));
  }
}

TEST_F(SendTest, FailedDirectPathFallsBackToTheSpool) {
  test::Child live;
  const auto dead = test::dead_pid();
  LoopbackPort refusing(false);  // bound, not listening: connections are refused

  struct Case {
    const char* target;
    std::string address;
    std::uint32_t pid;
    bool entry_stays;
  };
  const std::vector<Case> cases = {
      {"refused-dead", refusing.address(), dead, false},
      {"refused-live", refusing.address(), live.pid(), true},
      // No connection is attempted, so the registry is left alone.
      {"unparsable-dead", "localhost:" + std::to_string(9), dead, true},
      {"empty-address-dead", "", dead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    make_perch(c.target);
    register_agent(c.target, c.address, c.pid);
    expect_outcome(sent(c.target, "test-from", "hello"), c.target, SendStatus::Queued);
    EXPECT_EQ(spooled(c.target), (std::vector<Message>{{"test-from", "hello", 0, 0}}));
    EXPECT_EQ(is_registered(c.target), c.entry_stays);
  }
}

// Runs send_result on a thread of its own and waits for it at most `bound`.
// A send still running then fails the test, and `release` frees whatever
// holds it so that the test ends either way.
template <class Release>
Result<SendOutcome, std::string> send_within(std::chrono::seconds bound, std::string target, std::string from,
                                             std::string body, Release release) {
  auto running = std::async(std::launch::async, [&] { return send_result(target, from, body); });
  if (running.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the send did not return within " << bound.count() << " s";
    release();
  }
  return running.get();
}

// A registered agent whose process runs but whose listener never reads
// takes only what the socket buffers hold; a frame far larger than that
// cannot be written in full. The send gives up at the frame's time limit
// and the message goes to the spool, once.
TEST_F(SendTest, ListenerThatNeverReadsCannotHoldUpTheSend) {
  test::Child agent;
  make_perch("stuck");
  write(perch("stuck") / "ready", "");
  write(perch("stuck") / "info.json", descriptor("listener", std::to_string(agent.pid())));
  LoopbackPort silent(true);  // listens; never accepts, never reads
  register_agent("stuck", silent.address(), agent.pid());
  // The largest body a listener takes: far more than the socket buffers hold.
  const std::string body(kListenerMaxPayload - 64, 'm');

  const auto r = send_within(std::chrono::seconds(30), "stuck", "f", body, [&] { silent.close(); });
  ASSERT_TRUE(r) << r.error();
  expect_outcome(*r, "stuck", SendStatus::Sent);
  EXPECT_TRUE(silent.has_pending_connection());  // the direct path was taken
  const auto stored = spooled("stuck");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].from_id, "f");
  EXPECT_TRUE(stored[0].body == body) << "stored body of " << stored[0].body.size() << " bytes differs";
  EXPECT_TRUE(is_registered("stuck"));  // a failed write leaves the entry alone
}

// A message over what a listener takes is not offered to it at all: it goes
// to the spool at once, and the route says why.
TEST_F(SendTest, AMessageOverTheListenersLimitGoesToTheSpoolWithoutConnecting) {
  test::Child agent;
  make_perch("big");
  write(perch("big") / "ready", "");
  write(perch("big") / "info.json", descriptor("listener", std::to_string(agent.pid())));
  LoopbackPort silent(true);
  register_agent("big", silent.address(), agent.pid());
  // The frame's payload: "__REPLY_TO__:f\n" + body + "\n".
  const std::string body(kListenerMaxPayload - std::string("__REPLY_TO__:f\n\n").size() + 1, 'b');

  const auto r = send_routed("big", "f", body);
  ASSERT_TRUE(r) << r.error();
  expect_outcome(r->outcome, "big", SendStatus::Sent);
  EXPECT_EQ(r->route, SendRoute::SpoolTooLarge);
  EXPECT_FALSE(silent.has_pending_connection());  // never connected
  const auto stored = spooled("big");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].body == body) << "stored body of " << stored[0].body.size() << " bytes differs";
  EXPECT_TRUE(is_registered("big"));
}

#ifndef _WIN32
// The same through the real tool, the message read from standard input: the
// run ends on its own (the tool is killed if it falls silent for 30 s).
TEST_F(SendTest, KivSendToAListenerThatNeverReadsReturns) {
  test::Child agent;
  make_perch("stuck");
  write(perch("stuck") / "ready", "");
  write(perch("stuck") / "info.json", descriptor("listener", std::to_string(agent.pid())));
  LoopbackPort silent(true);
  register_agent("stuck", silent.address(), agent.pid());
  test::RunOptions options;
  options.env = test::tool_environment(home());
  options.input = std::string(kListenerMaxPayload - 64, 'm');
  options.quiet_limit = std::chrono::seconds(30);

  const auto run = test::run_kiv({"send", "--json", "--from", "f", "stuck", "-"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"target\":\"stuck\",\"status\":\"sent\",\"queued\":false}\n");
  EXPECT_TRUE(silent.has_pending_connection());
  const auto stored = spooled("stuck");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].body == options.input) << "stored body of " << stored[0].body.size() << " bytes differs";
}
#endif

// A listener that resets the connection part-way through the frame has not
// got the message: it goes to the spool.
TEST_F(SendTest, ListenerThatResetsMidFrameLeavesTheMessageInTheSpool) {
  test::Child agent;
  make_perch("flaky");
  LoopbackPort port(true);
  register_agent("flaky", port.address(), agent.pid());
  std::atomic<std::size_t> taken{0};
  std::thread peer([&] {
    pollfd p{};
    p.fd = port.fd();
    p.events = POLLIN;
    if (poll_one(&p, 10000) <= 0) return;
    const NativeSocket conn = ::accept(port.fd(), nullptr, nullptr);
    if (conn == kNoSocket) return;
    char buffer[4096];
    while (taken < 64 * 1024) {
      pollfd c{};
      c.fd = conn;
      c.events = POLLIN;
      if (poll_one(&c, 10000) <= 0) break;
      const auto n = ::recv(conn, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      taken += static_cast<std::size_t>(n);
    }
    const linger reset{1, 0};  // close with a reset, not an orderly end
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    close_socket(conn);
  });
  // Far more than the socket buffers hold, so the write is still going on
  // when the reset arrives.
  const std::string body(kListenerMaxPayload - 64, 'r');
  const auto r = send_within(std::chrono::seconds(60), "flaky", "f", body, [&] { port.close(); });
  peer.join();
  ASSERT_TRUE(r) << r.error();
  expect_outcome(*r, "flaky", SendStatus::Queued);
  EXPECT_GE(taken.load(), 64u * 1024);  // the frame had begun
  const auto stored = spooled("flaky");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].body == body) << "stored body of " << stored[0].body.size() << " bytes differs";
  EXPECT_TRUE(is_registered("flaky"));
}

// The port of an agent that has ended may since belong to another program,
// which must not receive the message: a dead agent gets no connection at
// all, its entry goes and the message is spooled, on this send and every
// later one. An entry whose pid cannot be read cannot be checked: no
// connection either, and the entry stays.
TEST_F(SendTest, PortOfAnAgentThatIsNotKnownToRunIsNeverConnected) {
  struct Case {
    const char* target;
    std::int64_t pid;
    bool entry_stays;
  };
  const std::int64_t dead = test::dead_pid();
  for (const Case& c : {Case{"dead-agent", dead, false}, Case{"unreadable-pid", -1, true},
                        Case{"pid-beyond-32-bits", std::int64_t{1} << 32, true}}) {
    SCOPED_TRACE(c.target);
    make_perch(c.target);
    LoopbackPort stranger(true);
    register_agent(c.target, stranger.address(), c.pid);
    expect_outcome(sent(c.target, "bob", "secret for A"), c.target, SendStatus::Queued);
    expect_outcome(sent(c.target, "bob", "another"), c.target, SendStatus::Queued);
    EXPECT_FALSE(stranger.has_pending_connection());
    EXPECT_EQ(spooled(c.target), (std::vector<Message>{{"bob", "secret for A", 0, 0}, {"bob", "another", 0, 0}}));
    EXPECT_EQ(is_registered(c.target), c.entry_stays);
  }
}

// A dead agent's entry is deleted only while it holds the pid that was
// read: an agent that registered again in between (a new process, a new
// pid) keeps its new entry. The probe is asked before connecting and, after
// a failed connect, once more.
TEST_F(SendTest, EntryRegisteredAgainMeanwhileIsKept) {
  LoopbackPort refusing(false);
  struct Case {
    const char* target;
    int dead_from_probe;  // the first probe that answers "dead"
    bool registers_again;
    std::optional<std::int64_t> pid_after;
  };
  const Case cases[] = {
      {"dead-before-connecting", 1, true, 3000},
      {"dead-after-refused-connect", 2, true, 3000},
      {"dead-after-refused-connect-no-race", 2, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    make_perch(c.target);
    register_agent(c.target, refusing.address(), 1000);
    int probes = 0;
    const auto r = detail::send_result_with(c.target, "f", "hi", [&](Pid pid) {
      EXPECT_EQ(pid, 1000u);
      if (++probes < c.dead_from_probe) return true;
      if (c.registers_again) register_agent(c.target, refusing.address(), 3000);
      return false;
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(probes, c.dead_from_probe);
    EXPECT_EQ(registered_pid_of(c.target), c.pid_after);
    EXPECT_EQ(spooled(c.target), (std::vector<Message>{{"f", "hi", 0, 0}}));
  }
}

// A listener whose backlog is full completes no further connection (its
// kernel drops the attempts): the send waits out its whole connect time-out
// before it spools the message.
TEST_F(SendTest, UnansweredConnectWaitsItsTimeOutThenSpools) {
  test::Child agent;
  make_perch("busy");
  LoopbackPort full(true, 0);
  const auto address = parse_address(full.address());
  ASSERT_TRUE(address);
  // How many connections fit the backlog is the kernel's business: connect
  // until one does not get through.
  std::vector<Socket> held;
  bool is_full = false;
  for (int attempt = 0; attempt < 16 && !is_full; ++attempt) {
    auto connected = connect_with_timeout(*address, std::chrono::milliseconds(200));
    if (connected) {
      held.push_back(std::move(connected).value());
    } else {
      is_full = true;
    }
  }
  if (!is_full) GTEST_SKIP() << "the system kept accepting connections into a full backlog";
  register_agent("busy", full.address(), agent.pid());

  const auto started = std::chrono::steady_clock::now();
  expect_outcome(sent("busy", "f", "hi"), "busy", SendStatus::Queued);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << "the connect gave up early";
  EXPECT_EQ(spooled("busy"), (std::vector<Message>{{"f", "hi", 0, 0}}));
  EXPECT_TRUE(is_registered("busy"));  // its process runs
}

// --- A message that is neither handed over nor stored ------------------------

TEST_F(SendTest, MessageThatCannotBeStoredIsReportedAsNotDelivered) {
  struct Case {
    const char* target;
    bool spool_is_directory;  // else: a file that is not a database
  };
  for (const Case& c : {Case{"spool-is-dir", true}, Case{"spool-not-db", false}}) {
    SCOPED_TRACE(c.target);
    make_perch(c.target);
    write(perch(c.target) / "ready", "");
    if (c.spool_is_directory) {
      fs::create_directories(perch(c.target) / "spool.db" / "x");
    } else {
      write(perch(c.target) / "spool.db", std::string(4096, 'z'));
    }
    const auto r = send_result(c.target, "test-from", "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("message not delivered: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("message not delivered: ").size());
    EXPECT_FALSE(fs::exists(perch(c.target) / ".has-messages"));
  }
}

// A listener that read the whole frame but ended the connection without the
// receipt (killed before its commit, or one that could not store) has not
// kept the message: it goes to the spool, and the send still succeeds.
TEST_F(SendTest, AListenerThatClosesWithoutTheReceiptLeavesTheMessageToTheSpool) {
  test::Child agent;
  make_perch("p");
  write(perch("p") / "ready", "");
  Listener listener(/*answer=*/false);
  register_agent("p", listener.address(), agent.pid());
  expect_outcome(sent("p", "f", "hi"), "p", SendStatus::Sent);
  EXPECT_EQ(listener.received(), frame("f", "hi"));
  EXPECT_TRUE(fs::exists(perch("p") / ".has-messages"));
  auto db = Database::open(perch("p") / "spool.db", 5000);
  ASSERT_TRUE(db) << db.error().text();
  auto rows = db->prepare("SELECT from_id, body FROM messages", "rows");
  ASSERT_TRUE(rows);
  ASSERT_EQ(*rows->step(), Statement::Step::Row);
  EXPECT_EQ(rows->column_text(0).value_or(""), "f");
  EXPECT_EQ(rows->column_text(1).value_or(""), "hi");
  EXPECT_EQ(*rows->step(), Statement::Step::Done);
}

TEST_F(SendTest, BrokenSpoolDoesNotMatterWhenTheListenerTookTheMessage) {
  test::Child agent;
  make_perch("p");
  fs::create_directories(perch("p") / "spool.db");
  Listener listener;
  register_agent("p", listener.address(), agent.pid());
  expect_outcome(sent("p", "f", "hi"), "p", SendStatus::Queued);
  EXPECT_EQ(listener.received(), frame("f", "hi"));
}

}  // namespace
}  // namespace kiv
