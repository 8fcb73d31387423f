// kiv listen through the real binary: frames from kiv send and from raw
// sockets land in the spool exactly once, hostile peers are dropped while the
// listener keeps serving, and the registry entry comes and goes with it.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/kivery.hpp"
#include "common/listen_socket.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
          static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

std::string frame(std::string_view from, std::string_view body) {
  const std::string payload = format_message(from, body);
  return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

struct Message {
  std::string from;
  std::string body;
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) { return os << m.from << ": " << m.body; }

// Every row of the spool of `id` in `kivery`, oldest first.
std::vector<Message> spool_messages(const fs::path& kivery, std::string_view id) {
  std::vector<Message> out;
  if (!fs::exists(kivery / std::string(id) / "spool.db")) return out;
  auto db = open_spool(id, kivery);
  if (!db) throw std::runtime_error(db.error().text());
  auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "read spool");
  if (!stmt) throw std::runtime_error(stmt.error().text());
  for (;;) {
    auto step = stmt->step();
    if (!step || *step != Statement::Step::Row) break;
    out.push_back({stmt->column_text(0).value_or("?"), stmt->column_text(1).value_or("?")});
  }
  return out;
}

// Waits (bounded) until the spool holds `count` rows; the rows it holds then.
std::vector<Message> wait_for_rows(const fs::path& kivery, std::string_view id, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto rows = spool_messages(kivery, id);
    if (rows.size() >= count || std::chrono::steady_clock::now() > deadline) return rows;
    std::this_thread::sleep_for(10ms);
  }
}

Socket connect_to(const std::string& address) {
  const auto parsed = parse_address(address);
  if (!parsed) throw std::runtime_error("bad address " + address);
  auto socket = tcp_connect(*parsed, 2000ms);
  if (!socket) throw std::runtime_error(socket.error().text());
  return std::move(socket).value();
}

// True when the listener closes the connection within `limit` (what it sends
// back, nothing by the protocol, is read and ignored).
bool closed_by_listener(Socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = receive_within(socket, buffer, sizeof buffer, 100ms);
    if (!got) return true;  // reset
    if (*got && **got == 0) return true;
  }
  return false;
}

// Writes `bytes` as a sender does and waits (bounded) for the listener's
// receipt: true once the listener confirmed that it stored the message.
bool send_raw(const std::string& address, std::string_view bytes) {
  Socket socket = connect_to(address);
  if (!socket.write_all(bytes)) return false;
  return await_receipt(socket, 20s);
}

RunOptions options(const fs::path& home, std::string input = "") {
  RunOptions o;
  o.env = tool_environment(home);
  o.input = std::move(input);
  return o;
}

// What python3 prints for `script` run with `file` as its one argument
// (stock SQLite reading our files).
std::string python_output(const std::string& script, const fs::path& file) {
  std::string command;
  for (const std::string& word : {std::string("python3"), std::string("-c"), script, file.string()}) {
    command += "'";
    for (const char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(python3 did not start)";
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  ::pclose(pipe);
  return out;
}

class Listener : public TempHomeTest {
 protected:
  // A listener needs its agent's perch (kiv listen refuses an id without one).
  Listener() { make_perch("bob"); }

  // Starts `kiv listen` with `args` and waits for its address.
  std::string start(std::vector<std::string> args = {"listen", "bob"}) {
    process_.emplace(args, tool_environment(home()));
    const bool up = process_->wait_for(
        [](const std::string&, const std::string& err) {
          const auto at = err.find("listening on ");
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        10s);
    if (!up) throw std::runtime_error("the listener did not start: " + process_->err());
    const std::string& err = process_->err();
    const auto at = err.find("listening on ") + std::string("listening on ").size();
    return err.substr(at, err.find('\n', at) - at);
  }

  // SIGTERM, then its exit status (nullopt when it did not end in time).
  std::optional<int> stop() {
    process_->signal(SIGTERM);
    return process_->wait_exit(10s);
  }

  // Starts the listener for bob, whose perch is open and records the
  // listener's process, as an agent that listens has it.
  void start_online_bob() {
    start();
    make_perch("bob");
    write(kivery() / "bob" / "ready", "");
    write(kivery() / "bob" / "info.json", descriptor("listener", std::to_string(process_->pid())));
  }

  // A connection that holds bob's spool's write lock until it commits.
  Result<Database, StorageError> hold_spool_of_bob() {
    if (auto db = open_spool("bob", kivery()); !db) return unexpected(std::move(db).error());
    auto holder = Database::open(kivery() / "bob" / "spool.db", 5000);
    if (!holder) return holder;
    if (auto begun = holder->exec("BEGIN IMMEDIATE", "hold the spool"); !begun) return unexpected(begun.error());
    return holder;
  }

  std::optional<KivProcess> process_;
};

TEST_F(Listener, SendToAnOnlinePerchGoesOverTcpIntoTheListenersSpoolExactlyOnce) {
  const std::string address = start();
  // The sender works in a workspace of its own where bob is online and
  // registered at the listener's address: a message in the listener's spool
  // can only have come over TCP, and a fallback would land in the sender's.
  TempDir sender_home;
  const fs::path sender_kivery = sender_home.path() / ".claude" / "vantle" / "kivery";
  fs::create_directories(sender_kivery / "bob");
  write(sender_kivery / "bob" / "ready", "");
  write(sender_kivery / "bob" / "info.json", descriptor("listener", std::to_string(process_->pid())));
  {
    auto db = open_registry(sender_kivery);
    ASSERT_TRUE(db) << db.error().text();
    auto stmt = db->prepare("INSERT INTO agents (id, address, pid, started) VALUES ('bob', ?1, ?2, 'now')", "t");
    ASSERT_TRUE(stmt);
    stmt->bind(1, address).bind(2, std::int64_t{process_->pid()});
    ASSERT_TRUE(stmt->run());
  }

  const auto sent = run_kiv({"send", "--from", "alice", "bob", "hello", "over", "tcp"},
                            options(sender_home.path()));
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent to bob\n");
  const auto multi = run_kiv({"send", "--from", "alice", "--json", "bob", "-"},
                             options(sender_home.path(), "two\nlines \xc3\xa9\n"));
  EXPECT_EQ(multi.exit_code, 0) << multi.err;

  EXPECT_EQ(wait_for_rows(kivery(), "bob", 2),
            (std::vector<Message>{{"alice", "hello over tcp"}, {"alice", "two\nlines \xc3\xa9"}}));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob").size(), 2u);
  EXPECT_TRUE(fs::exists(kivery() / "bob" / ".has-messages"));
  EXPECT_TRUE(spool_messages(sender_kivery, "bob").empty());
  EXPECT_EQ(pending_count("bob", kivery()).value(), 2);
}

TEST_F(Listener, SendInOneWorkspaceSaysSentAndStoresOnce) {
  const std::string address = start();
  make_perch("bob");
  write(kivery() / "bob" / "ready", "");
  write(kivery() / "bob" / "info.json", descriptor("listener", std::to_string(process_->pid())));
  for (int i = 0; i < 5; ++i) {
    const auto sent = run_kiv({"send", "--from", "alice", "bob", "m" + std::to_string(i)}, options(home()));
    EXPECT_EQ(sent.out, "sent to bob\n") << sent.err;
  }
  EXPECT_EQ(stop(), 0);
  const auto rows = spool_messages(kivery(), "bob");
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].body, "m" + std::to_string(i));
}

TEST_F(Listener, HostilePeersAreDroppedWithNothingStoredAndServingGoesOn) {
  const std::string address = start({"listen", "bob", "--max-bytes", "64"});
  struct Case {
    const char* name;
    std::string bytes;
    bool listener_closes;  // false: the peer ends its side first
  };
  const Case cases[] = {
      {"length of 4 GiB - 1", header(0xFFFFFFFFu) + "__REPLY_TO__:evil\nx\n", true},
      {"one byte over --max-bytes", header(65) + std::string(65, 'x'), true},
      {"empty frame", header(0), true},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"short frame, then close", header(40) + "__REPLY_TO__:evil\nonly part", false},
      {"half a header, then close", std::string("\0\0", 2), false},
  };
  std::vector<Message> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Socket socket = connect_to(address);
      ASSERT_TRUE(socket.write_all(c.bytes));
      // A peer that stops part-way ends its sending side and keeps the
      // socket open, so the listener can still tell it is this user's.
      if (!c.listener_closes) socket.shutdown_send();
      EXPECT_TRUE(closed_by_listener(socket, 10s));
    }
    const std::string body = std::string("after ") + c.name;
    EXPECT_TRUE(send_raw(address, frame("good", body)));
    expected.push_back({"good", body});
    ASSERT_EQ(wait_for_rows(kivery(), "bob", expected.size()), expected);
  }
  // A frame of exactly the limit is taken.
  const std::string at_limit(64 - std::string("__REPLY_TO__:good\n\n").size(), 'y');
  EXPECT_TRUE(send_raw(address, frame("good", at_limit)));
  expected.push_back({"good", at_limit});
  EXPECT_EQ(wait_for_rows(kivery(), "bob", expected.size()), expected);

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob"), expected);
  EXPECT_NE(process_->err().find("over this listener's limit of 64; nothing stored here (kiv send then stores the message in the spool itself)"), std::string::npos) << process_->err();
  EXPECT_NE(process_->err().find("closed after 31 bytes of a frame of 44 bytes"), std::string::npos)
      << process_->err();
}

TEST_F(Listener, ServesConnectionsAtOnceAndDropsAStalledPeerAfterTenSeconds) {
  const std::string address = start();
  Socket stalled = connect_to(address);
  const std::string stalled_frame = frame("slow", "never stored");
  ASSERT_TRUE(stalled.write_all(stalled_frame.substr(0, 10)));
  Socket slow = connect_to(address);
  const std::string slow_frame = frame("slow", "completed later");
  ASSERT_TRUE(slow.write_all(slow_frame.substr(0, 6)));

  // Served while the two above wait on their frames.
  EXPECT_TRUE(send_raw(address, frame("quick", "first")));
  ASSERT_EQ(wait_for_rows(kivery(), "bob", 1), (std::vector<Message>{{"quick", "first"}}));
  ASSERT_TRUE(slow.write_all(slow_frame.substr(6)));
  ASSERT_EQ(wait_for_rows(kivery(), "bob", 2),
            (std::vector<Message>{{"quick", "first"}, {"slow", "completed later"}}));

  EXPECT_TRUE(closed_by_listener(stalled, 30s));
  EXPECT_TRUE(process_->wait_for_err("nothing received for 10 s", 5s)) << process_->err();
  (void)stalled.write_all(stalled_frame.substr(10));  // too late: the listener has let go
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob").size(), 2u);
}

// A peer that trickles its frame a byte at a time never stalls for the ten
// seconds, so only the stop's own bound lets the listener end.
TEST_F(Listener, ATricklingPeerDoesNotKeepTheListenerFromEnding) {
  const std::string address = start();
  Socket trickler = connect_to(address);
  const std::string bytes = frame("slow", std::string(200, 'z'));
  ASSERT_TRUE(trickler.write_all(bytes.substr(0, 6)));
  std::atomic<bool> done{false};
  std::thread drip([&] {
    for (std::size_t i = 6; i + 1 < bytes.size() && !done; ++i) {
      if (!trickler.write_all(bytes.substr(i, 1))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  process_->signal(SIGTERM);
  const auto status = process_->wait_exit(30s);
  done = true;
  drip.join();
  EXPECT_EQ(status, 0) << process_->err();
  EXPECT_NE(process_->err().find("not complete when the listener stopped"), std::string::npos) << process_->err();
  EXPECT_TRUE(spool_messages(kivery(), "bob").empty());
  EXPECT_FALSE(registered_address("bob", kivery()).has_value());
}

TEST_F(Listener, RegistryEntryIsWrittenReplacedAndRemovedOnlyWhileItIsItsOwn) {
  // An entry of an earlier listener of bob is replaced.
  fs::create_directories(kivery());
  {
    auto db = open_registry(kivery());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('bob', '127.0.0.1:1', 1, 'then'), "
                         "('carol', '127.0.0.1:2', 2, 'then')",
                         "seed"));
  }
  std::string address = start();
  EXPECT_EQ(registered_address("bob", kivery()), address);
  EXPECT_EQ(registered_pid("bob", kivery()), static_cast<std::uint32_t>(process_->pid()));
  // Stock SQLite reads the same entry, the started time in RFC 3339 form.
  const std::string script =
      "import sqlite3,sys,re;c=sqlite3.connect(sys.argv[1]);"
      "r=c.execute(\"select address,pid,started from agents where id='bob'\").fetchone();"
      "print(r[0],r[1],bool(re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ',r[2])))";
  EXPECT_EQ(python_output(script, kivery() / ".registry"),
            address + " " + std::to_string(process_->pid()) + " True\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(registered_address("bob", kivery()).has_value());
  EXPECT_EQ(registered_address("carol", kivery()), "127.0.0.1:2");

  // A newer listener's entry written meanwhile stays when this one ends.
  address = start();
  {
    auto db = open_registry(kivery());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE agents SET address = '127.0.0.1:3', pid = 3 WHERE id = 'bob'", "take over"));
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(registered_address("bob", kivery()), "127.0.0.1:3");
}

TEST_F(Listener, EndsWhenTheUntilPidProcessEnds) {
  Child owner;
  const std::string address = start({"listen", "bob", "--until-pid", std::to_string(owner.pid())});
  EXPECT_TRUE(send_raw(address, frame("a", "while it runs")));
  ASSERT_EQ(wait_for_rows(kivery(), "bob", 1).size(), 1u);
  ::kill(static_cast<pid_t>(owner.pid()), SIGKILL);
  ASSERT_TRUE(owner.wait_exit());
  EXPECT_EQ(process_->wait_exit(10s), 0) << process_->err();
  EXPECT_FALSE(registered_address("bob", kivery()).has_value());
}

TEST_F(Listener, IpV6AddressAndSigint) {
  const std::string address = start({"listen", "bob", "--address", "[::1]:0"});
  ASSERT_EQ(address.rfind("[::1]:", 0), 0u) << address;
  EXPECT_TRUE(send_raw(address, frame("", "anonymous over IPv6")));
  EXPECT_EQ(wait_for_rows(kivery(), "bob", 1), (std::vector<Message>{{"", "anonymous over IPv6"}}));
  process_->signal(SIGINT);
  EXPECT_EQ(process_->wait_exit(10s), 0);
  EXPECT_FALSE(registered_address("bob", kivery()).has_value());
}

TEST_F(Listener, RefusesAConnectionFromAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::string address = start();
  const auto parsed = parse_address(address);
  ASSERT_TRUE(parsed);
  const std::string bytes = frame("intruder", "from another user");

  // The peer drops to nobody, sends a whole frame and keeps its socket open
  // until the listener closes it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, static_cast<const sockaddr*>(parsed->data()),
                            static_cast<socklen_t>(parsed->size())) != 0) {
      ::_exit(4);
    }
    // The listener may refuse before the frame is even written: a reset
    // then fails the write, which is as much a refusal as a close.
    ::signal(SIGPIPE, SIG_IGN);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::_exit(errno == ECONNRESET || errno == EPIPE ? 0 : 5);
    }
    char c = 0;
    ::_exit(::read(fd, &c, 1) <= 0 ? 0 : 6);  // closed, or reset with the frame unread
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the peer was never let go";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
  EXPECT_TRUE(process_->wait_for_err("belongs to another user", 5s)) << process_->err();

  // The same frame from this user's own socket is taken.
  EXPECT_TRUE(send_raw(address, frame("friend", "from this user")));
  EXPECT_EQ(wait_for_rows(kivery(), "bob", 1), (std::vector<Message>{{"friend", "from this user"}}));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob").size(), 1u);
}

TEST_F(Listener, RefusesBadArgumentsBeforeListening) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const Case cases[] = {
      {{"listen", "a/b"}, 1, "not a plain agent id"},
      {{"listen", ".."}, 1, "not a plain agent id"},
      {{"listen", "bob", "--address", "localhost:80"}, 2, "not a numeric address"},
      {{"listen", "bob", "--address", "127.0.0.1:65536"}, 2, "port out of range"},
      {{"listen", "bob", "--until-pid", std::to_string(dead_pid())}, 1, "is not running"},
      {{"listen", "bob", "--max-bytes", "0"}, 2, "--max-bytes"},
      {{"listen", "bob", "--max-bytes", "4294967296"}, 2, "--max-bytes"},
      {{"listen"}, 2, "no ID given and $KIV is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = run_kiv(c.args, options(home()));
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(fs::exists(kivery() / ".registry") && registered_address("bob", kivery()).has_value());
  EXPECT_FALSE(fs::exists(kivery() / "a"));
}

TEST_F(Listener, IdDefaultsToKiv) {
  make_perch("dora");
  process_.emplace(std::vector<std::string>{"listen"}, tool_environment(home(), {{"KIV", "dora"}}));
  ASSERT_TRUE(process_->wait_for_err("dora listening on ", 10s)) << process_->err();
  EXPECT_TRUE(registered_address("dora", kivery()).has_value());
  EXPECT_EQ(stop(), 0);
}

// How many IPv4 sockets connected to `port` on this machine name an owner
// other than root (/proc/net/tcp: remote address in column 3, uid in 8).
int sockets_named_by_another_user(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  const std::string remote_port = fmt::format(":{:04X}", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    if (remote.size() > 5 && remote.substr(remote.size() - 5) == remote_port && uid != "0") ++count;
  }
  return count;
}

// Another user's peer that writes a whole frame and closes before the
// listener gets to it leaves a socket entry that names no owner (uid 0,
// inode 0): that is not this user's process, so nothing is stored. The
// listener is kept from accepting (all its connection slots busy with idle
// peers of this user) until the intruder has closed.
TEST_F(Listener, AnotherUsersFrameIsRefusedWhenItsSocketIsClosedBeforeTheCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::string address = start();
  const auto parsed = parse_address(address);
  ASSERT_TRUE(parsed);
  std::vector<Socket> idle;
  for (int i = 0; i < 72; ++i) idle.push_back(connect_to(address));
  // Bounded: the listener takes connections as fast as it can start threads.
  std::this_thread::sleep_for(1s);

  const std::string bytes = frame("intruder", "from a closed socket");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, static_cast<const sockaddr*>(parsed->data()),
                            static_cast<socklen_t>(parsed->size())) != 0) {
      ::_exit(4);
    }
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(5);
    ::_exit(0);  // closes at once, without waiting for anything
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
  // Until its close is acknowledged the intruder's socket still names its
  // owner; then only a time-wait entry without one is left.
  for (int i = 0; i < 1500 && sockets_named_by_another_user(parsed->port()) > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(sockets_named_by_another_user(parsed->port()), 0) << "the intruder's close was never acknowledged";
  idle.clear();  // the slots come free; the intruder's connection is taken now

  EXPECT_TRUE(process_->wait_for_err("refused a connection", 10s)) << process_->err();
  EXPECT_TRUE(send_raw(address, frame("friend", "from this user")));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob"), (std::vector<Message>{{"friend", "from this user"}}));
}

// A listener that cannot store the message refuses it, and the send says so
// truthfully: it falls back to the spool, which fails the same way, and
// reports the message not delivered (it used to say "sent").
TEST_F(Listener, ASendThatTheListenerCouldNotStoreIsNotReportedSent) {
  start_online_bob();
  fs::create_directories(kivery() / "bob" / "spool.db");  // no database can be opened there
  const auto sent = run_kiv({"send", "--from", "alice", "bob", "lost?"}, options(home()));
  EXPECT_EQ(sent.exit_code, 1) << sent.out;
  EXPECT_EQ(sent.out, "");
  EXPECT_NE(sent.err.find("message not delivered"), std::string::npos) << sent.err;
  EXPECT_TRUE(process_->wait_for_err("refused the message from", 10s)) << process_->err();
  EXPECT_EQ(stop(), 0);
}

// The spool's write lock is held past the listener's first attempt to store:
// its next attempt stores the message, once, and the sender, which waited
// for the receipt, says "sent".
TEST_F(Listener, ASpoolLockedDuringASendStoresTheMessageOnce) {
  start_online_bob();
  auto holder = hold_spool_of_bob();
  ASSERT_TRUE(holder) << holder.error().text();
  std::thread release([&holder] {
    std::this_thread::sleep_for(7s);
    (void)holder->exec("COMMIT", "let the spool go");
  });
  RunOptions o = options(home());
  o.quiet_limit = 40s;
  const auto sent = run_kiv({"send", "--from", "alice", "bob", "held"}, o);
  release.join();
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "sent to bob\n");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(spool_messages(kivery(), "bob"), (std::vector<Message>{{"alice", "held"}}));
}

// Listeners killed (SIGKILL) again and again while senders run: every
// message whose send reported success is in the spool afterwards.
TEST_F(Listener, KilledListenersLoseNoMessageThatWasReportedSent) {
  start();
  make_perch("bob");
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<std::string> reported;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; running && i < 400; ++i) {
        const std::string body = "s" + std::to_string(s) + "-" + std::to_string(i);
        const auto sent = run_kiv({"send", "--from", "load", "bob", body}, options(home()));
        if (sent.exit_code == 0) {
          std::lock_guard lock(mutex);
          reported.push_back(body);
        }
      }
    });
  }
  for (int round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(400ms);
    process_->signal(SIGKILL);
    (void)process_->wait_exit(5s);
    start();
  }
  running = false;
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(stop(), 0);

  std::set<std::string> stored;
  for (const auto& row : spool_messages(kivery(), "bob")) stored.insert(row.body);
  ASSERT_FALSE(reported.empty());
  std::size_t missing = 0;
  for (const auto& body : reported) {
    if (stored.count(body) == 0) {
      ++missing;
      ADD_FAILURE() << body << " was reported sent and is not in the spool";
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << reported.size() << " reported sent";
}

// Whether process `pid` (a child of this test) has ended, read from the
// process table without reaping it or reading its output.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A flood of refused peers while nobody reads the listener's standard error
// (a pipe that fills): the notes are left out beyond a few, connections are
// still served, and a stop still ends the listener.
TEST_F(Listener, AFloodOfRefusedPeersWithStandardErrorUndrainedBlocksNothing) {
  const std::string address = start();
  for (int i = 0; i < 3000; ++i) {
    Socket socket = connect_to(address);
    (void)socket.write_all(header(0));  // an empty frame: dropped with a note
  }
  EXPECT_TRUE(send_raw(address, frame("friend", "after the flood")));
  process_->signal(SIGTERM);
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    ended = has_ended(process_->pid());
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the listener did not end within 15 s of SIGTERM";
  EXPECT_TRUE(process_->wait_exit(10s).has_value());
  EXPECT_NE(process_->err().find("not shown)"), std::string::npos);
  EXPECT_EQ(spool_messages(kivery(), "bob"), (std::vector<Message>{{"friend", "after the flood"}}));
}

// A listener that takes a connection late while its spool is locked: the
// sender waits its full time for the receipt from the moment its frame is
// written, the listener counts its own time only from the moment it has read
// that frame. Here the listener is stopped (job control, a starved machine;
// every connection slot taken by held connections delays it the same way)
// while the sender connects and writes, and resumes 25 s later; the spool's
// write lock is let go 32.5 s after the send began, when the sender has given
// up and waits to store the message itself and the listener still tries. The
// message must be stored once.
TEST_F(Listener, AConnectionTakenLateWhileTheSpoolIsLockedIsStoredOnce) {
  start_online_bob();
  auto holder = hold_spool_of_bob();
  ASSERT_TRUE(holder) << holder.error().text();

  process_->signal(SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  KivProcess sender({"send", "--from", "alice", "bob", "once"}, tool_environment(home()));
  std::this_thread::sleep_until(began + 25s);
  process_->signal(SIGCONT);
  std::this_thread::sleep_until(began + 32500ms);
  ASSERT_TRUE(holder->exec("COMMIT", "let the spool go"));

  // The listener took the frame 25 s after its sender began to wait: too
  // late to begin storing it, so it refuses it, and the sender's own store
  // then meets the lock. Either outcome is truthful; a message kept twice
  // (the listener and the sender both storing it) is not.
  const auto code = sender.wait_exit(40s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(stop(), 0);
  const auto rows = spool_messages(kivery(), "bob");
  if (*code == 0) {
    EXPECT_EQ(sender.out(), "sent to bob\n");
    EXPECT_EQ(rows, (std::vector<Message>{{"alice", "once"}})) << process_->err();
  } else {
    EXPECT_EQ(*code, 1);
    EXPECT_NE(sender.err().find("message not delivered"), std::string::npos) << sender.err();
    EXPECT_EQ(rows, std::vector<Message>{}) << process_->err();
  }
}

}  // namespace
}  // namespace kiv::test

#endif  // _WIN32
