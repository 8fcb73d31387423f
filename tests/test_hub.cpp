// The hub across hosts, with real parts: one nats-server (JetStream, a
// temporary store) on a free loopback port for the whole program, started
// and stopped by pid; each host is a HOME of its own with its own bridge
// (the real `kiv hub run`, a --host name of its own); every test uses a
// workspace name of its own on the shared server.
//
// Without nats-server the tests are skipped with one clear line, unless
// KIV_REQUIRE_HUB=1, where they fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "hub/inbound.hpp"
#include "hub/subjects.hpp"
#include "support/child.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace kiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The presence age the tests' bridges use (seconds): short, so that a dead
// bridge's agents go quickly.
constexpr int kPresenceAge = 2;


// Polls `done` every 50 ms for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A loopback TCP port nobody listens on at this moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One nats-server process, stopped (SIGTERM, then SIGKILL) by its pid.
class NatsServer {
 public:
  NatsServer(fs::path program, fs::path store, std::vector<std::string> extra)
      : program_(std::move(program)), store_(std::move(store)), extra_(std::move(extra)), port_(free_port()) {}
  ~NatsServer() { stop(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // Starts it (same port and store every time) and waits until it answers.
  void start() {
    std::vector<std::string> args = {program_.string(), "-a", "127.0.0.1", "-p", std::to_string(port_)};
    if (!store_.empty()) {
      args.insert(args.end(), {"-js", "-sd", store_.string()});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (!eventually([&] { return port_answers(port_); }, 10s)) throw std::runtime_error("nats-server did not start");
  }

  // Ends it at once (SIGKILL), as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Stops it without closing anything (SIGSTOP), as a hung hub; thaw()
  // lets it go on.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Empties its store (while it is stopped), as a hub set up anew.
  void wipe_store() {
    std::error_code ec;
    fs::remove_all(store_, ec);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  fs::path program_;
  fs::path store_;
  std::vector<std::string> extra_;
  int port_;
  pid_t pid_ = -1;
};

// The program's server, started by the first test that needs it.
struct Hub {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<NatsServer> server;
};
Hub& shared_hub() {
  static Hub hub;
  return hub;
}

std::optional<fs::path> nats_server_program() { return find_program("nats-server"); }

bool require_hub() {
  const char* v = std::getenv("KIV_REQUIRE_HUB");
  return v != nullptr && std::string(v) == "1";
}

// The workspace name of the running test: one per test on the shared server.
std::string test_workspace() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.substr(0, 60);
}

// The doctor's result for the check `name` ("pass", "warn", "fail"), or
// "absent".
std::string doctor_status(const RunResult& doctor, const std::string& name) {
  const auto j = nlohmann::json::parse(doctor.out, nullptr, false);
  if (!j.is_object() || !j.contains("checks")) return "unparsable: " + doctor.out;
  for (const auto& check : j["checks"]) {
    if (check.value("name", "") == name) return check.value("status", "");
  }
  return "absent";
}

// One host: a HOME, the workspace in it, and its bridge when running.
class Host {
 public:
  Host(std::string name, std::string workspace) : name_(std::move(name)), workspace_(std::move(workspace)) {
    env_ = tool_environment(dir_.path());
    EXPECT_EQ(kiv({"init"}).exit_code, 0);
  }

  RunResult kiv(const std::vector<std::string>& args, const EnvChanges& extra = {}) const {
    RunOptions options;
    options.env = env_;
    for (const auto& [k, v] : extra) options.env[k] = v;
    return run_kiv(args, options);
  }

  RunResult kiv_with_input(const std::vector<std::string>& args, std::string input) const {
    RunOptions options;
    options.env = env_;
    options.input = std::move(input);
    return run_kiv(args, options);
  }

  RunResult join(const std::string& url, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"hub", "join", url, "--host", name_, "--workspace", workspace_};
    args.insert(args.end(), extra.begin(), extra.end());
    return kiv(args);
  }

  void start_bridge() {
    std::vector<std::string> args{"hub", "run", "--presence-age", std::to_string(presence_age_)};
    args.insert(args.end(), bridge_extra_.begin(), bridge_extra_.end());
    bridge_ = std::make_unique<KivProcess>(args, env_);
  }
  // More arguments for every later `kiv hub run`.
  void set_bridge_arguments(std::vector<std::string> extra) { bridge_extra_ = std::move(extra); }
  void kill_bridge() {
    if (!bridge_) return;
    bridge_->signal(SIGKILL);
    (void)bridge_->wait_exit(5s);
    bridge_.reset();
  }
  KivProcess* bridge() const { return bridge_.get(); }

  // Opens the perch of `id` for the process `pid` (online while it runs).
  void open_perch(const std::string& id, std::uint32_t pid) const {
    ASSERT_EQ(kiv({"perch", "open", id, "--pid", std::to_string(pid)}).exit_code, 0);
  }

  // The agents of other hosts as this host's roster has them.
  std::vector<std::string> remote_ids() const {
    const auto r = kiv({"hub", "agents", "--json"});
    std::vector<std::string> ids;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array()) return ids;
    for (const auto& a : j) ids.push_back(a.value("id", ""));
    return ids;
  }
  bool knows_remote(const std::string& id) const {
    const auto ids = remote_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  fs::path vantle() const { return dir_.path() / ".claude" / "vantle"; }
  fs::path spool_of(const std::string& id) const { return vantle() / "kivery" / id / "spool.db"; }

  // The bodies in the spool of `id`, in order (from_id ": " body).
  std::vector<std::string> spool_rows(const std::string& id) const {
    std::vector<std::string> rows;
    if (!fs::exists(spool_of(id))) return rows;
    auto db = Database::open(spool_of(id), 5000);
    if (!db) return rows;
    auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "test read");
    if (!stmt) return rows;
    while (true) {
      auto step = stmt->step();
      if (!step || *step != Statement::Step::Row) break;
      rows.push_back(stmt->column_text(0).value_or("") + ": " + stmt->column_text(1).value_or(""));
    }
    return rows;
  }

  std::int64_t count(const fs::path& file, const char* sql) const {
    if (!fs::exists(file)) return 0;
    auto db = Database::open(file, 5000);
    if (!db) return -1;
    auto stmt = db->prepare(sql, "test count");
    if (!stmt) return -1;
    auto step = stmt->step();
    return step && *step == Statement::Step::Row ? stmt->column_int64(0) : -1;
  }
  std::int64_t outbox_rows() const { return count(vantle() / "hub" / "outbox.db", "SELECT COUNT(*) FROM outbox"); }

  const std::string& name() const { return name_; }
  const EnvChanges& env() const { return env_; }
  void set_presence_age(int seconds) { presence_age_ = seconds; }

  // The host this host's roster gives for the remote agent `id`, or "".
  std::string remote_host(const std::string& id) const {
    const auto j = nlohmann::json::parse(kiv({"hub", "agents", "--json"}).out, nullptr, false);
    if (!j.is_array()) return {};
    for (const auto& a : j) {
      if (a.value("id", "") == id) return a.value("host", "");
    }
    return {};
  }

 private:
  TempDir dir_;
  std::string name_;
  std::string workspace_;
  EnvChanges env_;
  std::unique_ptr<KivProcess> bridge_;
  std::vector<std::string> bridge_extra_;
  int presence_age_ = kPresenceAge;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto program = nats_server_program();
    if (!program) {
      if (require_hub()) FAIL() << "nats-server is not installed and KIV_REQUIRE_HUB=1 (scripts/install-deps)";
      GTEST_SKIP() << "nats-server is not installed: the hub's tests are skipped (scripts/install-deps installs it)";
    }
    auto& hub = shared_hub();
    if (!hub.server) {
      hub.dir = std::make_unique<TempDir>();
      hub.server = std::make_unique<NatsServer>(*program, hub.dir->path() / "js", std::vector<std::string>{});
      hub.server->start();
    }
    // A test that failed while the server was stopped leaves it so.
    if (!hub.server->running()) hub.server->start();
  }

  NatsServer& server() { return *shared_hub().server; }

  // Two joined hosts with bridges: alice on host "hosta", bob on "hostb",
  // each known to the other side.
  void two_hosts() { two_hosts_on(server().url(), {}, 15s); }
  // `presence_age` for both bridges; `before_bridges` runs once the perches
  // of alice and bob are open, before the bridges start.
  void two_hosts_on(const std::string& url, const std::vector<std::string>& bridge_extra,
                    std::chrono::milliseconds ready_limit, int presence_age = kPresenceAge,
                    const std::function<void()>& before_bridges = nullptr) {
    a_ = std::make_unique<Host>("hosta", test_workspace());
    b_ = std::make_unique<Host>("hostb", test_workspace());
    for (Host* host : {a_.get(), b_.get()}) {
      const auto joined = host->join(url);
      ASSERT_EQ(joined.exit_code, 0) << joined.err;
      host->set_presence_age(presence_age);
    }
    a_->open_perch("alice", alice_.pid());
    b_->open_perch("bob", bob_.pid());
    if (before_bridges) before_bridges();
    a_->set_bridge_arguments(bridge_extra);
    b_->set_bridge_arguments(bridge_extra);
    a_->start_bridge();
    b_->start_bridge();
    ASSERT_TRUE(eventually([&] { return a_->knows_remote("bob") && b_->knows_remote("alice"); }, ready_limit))
        << a_->bridge()->err() << b_->bridge()->err();
  }

  // Sends `count` messages each way at once (alice -> bob, bob -> alice)
  // while `meanwhile` runs, then waits until everything told queued has
  // arrived and checks that each arrived exactly once.
  void exchange_while(int count, const std::function<void()>& meanwhile) {
    std::vector<std::string> queued_to_bob;
    std::vector<std::string> queued_to_alice;
    const auto sender = [count](const Host& host, const std::string& from, const std::string& to,
                                std::vector<std::string>& queued) {
      for (int i = 0; i < count; ++i) {
        const std::string body = from + "-" + std::to_string(i);
        const auto r = host.kiv({"send", "--from", from, to, body});
        if (r.exit_code == 0) queued.push_back(from + ": " + body);
        std::this_thread::sleep_for(20ms);
      }
    };
    std::thread to_bob([&] { sender(*a_, "alice", "bob", queued_to_bob); });
    std::thread to_alice([&] { sender(*b_, "bob", "alice", queued_to_alice); });
    meanwhile();
    to_bob.join();
    to_alice.join();

    EXPECT_GT(queued_to_bob.size(), 0u);
    EXPECT_GT(queued_to_alice.size(), 0u);
    // Redeliveries of what a killed bridge stored but did not acknowledge
    // come after the consumer's ack wait (5 s).
    const auto arrived = [&] {
      return b_->spool_rows("bob").size() >= queued_to_bob.size() &&
             a_->spool_rows("alice").size() >= queued_to_alice.size() && a_->outbox_rows() == 0 &&
             b_->outbox_rows() == 0;
    };
    ASSERT_TRUE(eventually(arrived, 40s)) << a_->bridge()->err() << b_->bridge()->err();
    std::this_thread::sleep_for(6s);  // past the ack wait: any duplicate would be in by now
    const auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    const auto difference = [](const std::vector<std::string>& got, const std::vector<std::string>& want) {
      std::multiset<std::string> extra(got.begin(), got.end());
      std::string missing;
      for (const auto& w : want) {
        if (const auto it = extra.find(w); it != extra.end()) {
          extra.erase(it);
        } else {
          missing += " [" + w + "]";
        }
      }
      std::string text = "missing:" + missing + "; extra or twice:";
      for (const auto& e : extra) text += " [" + e + "]";
      return text;
    };
    // Every message told queued arrived exactly once (a send that failed
    // while the roster was being rebuilt queued nothing and is not counted).
    EXPECT_EQ(sorted(b_->spool_rows("bob")), sorted(queued_to_bob)) << difference(b_->spool_rows("bob"), queued_to_bob);
    EXPECT_EQ(sorted(a_->spool_rows("alice")), sorted(queued_to_alice))
        << difference(a_->spool_rows("alice"), queued_to_alice);
  }

  Child alice_;
  Child bob_;
  std::unique_ptr<Host> a_;
  std::unique_ptr<Host> b_;
};

TEST_F(HubTest, CrossHostSendArrivesOnceAndRepliesFlowBack) {
  two_hosts();

  const auto sent = a_->kiv({"send", "--from", "alice", "--json", "bob", "hello", "from", "a"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, to_json(SendOutcome{"bob", SendStatus::Queued, true}) + "\n");
  ASSERT_TRUE(eventually([&] { return !b_->spool_rows("bob").empty(); }, 15s)) << b_->bridge()->err();

  // The reply goes the other way, and the reading path is the ordinary one.
  EXPECT_EQ(b_->kiv({"send", "--from", "bob", "alice", "hi", "back"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !a_->spool_rows("alice").empty(); }, 15s)) << a_->bridge()->err();
  const auto inbox = b_->kiv({"inbox", "bob", "--json"});
  EXPECT_NE(inbox.out.find("hello from a"), std::string::npos) << inbox.out << inbox.err;

  // Still once, a while later: nothing was stored twice.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b_->spool_rows("bob"), std::vector<std::string>{"alice: hello from a"});
  EXPECT_EQ(a_->spool_rows("alice"), std::vector<std::string>{"bob: hi back"});
  EXPECT_EQ(b_->count(b_->spool_of("bob"), "SELECT COUNT(*) FROM hub_received"), 1);
  EXPECT_EQ(a_->outbox_rows(), 0);

  // The list: remote agents in the human form only, with their host.
  const auto list = a_->kiv({"list"});
  EXPECT_NE(list.out.find("bob  on hostb"), std::string::npos) << list.out;
  // Its JSON is byte-for-byte what it is without the hub.
  const std::string list_json = a_->kiv({"list", "--json"}).out;
  const fs::path settings = a_->vantle() / "hub" / "settings.json";
  fs::rename(settings, settings.string() + ".away");
  EXPECT_EQ(a_->kiv({"list", "--json"}).out, list_json);
  EXPECT_EQ(a_->kiv({"list"}).out.find("bob"), std::string::npos);
  fs::rename(settings.string() + ".away", settings);

  // A remote agent is not stopped from here; an unknown id is no_perch.
  const auto stop = a_->kiv({"stop", "bob"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.err.find("bob runs on host hostb"), std::string::npos) << stop.err;
  const auto unknown = a_->kiv({"send", "--json", "nobody", "hi"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, to_json(SendOutcome{"nobody", SendStatus::NoPerch, false}) + "\n");
  EXPECT_EQ(a_->outbox_rows(), 0);

  // The doctor checks the hub too.
  const auto doctor = a_->kiv({"doctor", "--json"});
  for (const char* check : {"hub settings", "hub reached", "hub bridge", "hub outbox"}) {
    EXPECT_EQ(doctor_status(doctor, check), "pass") << check << "\n" << doctor.out;
  }

  // The status tells what the bridge does.
  const auto status = a_->kiv({"hub", "status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  const auto j = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << status.out;
  EXPECT_EQ(j["reached"], true);
  EXPECT_EQ(j["bridge_running"], true);
  EXPECT_EQ(j["outbox"], 0);
}

// Containers often share one machine name: two hosts of one name each send
// their first message (row 1 of a fresh outbox). The hub's de-duplication
// must not take the second for a copy of the first.
TEST_F(HubTest, TwoHostsOfOneNameLoseNoMessageAndAnOversizedOneIsRefusedAtSend) {
  two_hosts();
  // join refuses a host name another running bridge uses ...
  Host twin("hosta", test_workspace());
  const auto refused = twin.join(server().url());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("another bridge uses the host name hosta"), std::string::npos) << refused.err;
  // ... but a copied settings file (one container image run twice) gets
  // past it: the two bridges see each other and say so.
  ASSERT_EQ(twin.kiv({"hub", "join", server().url(), "--host", "hostt", "--workspace", test_workspace()}).exit_code,
            0);
  const fs::path settings = twin.vantle() / "hub" / "settings.json";
  std::string text;
  {
    std::ifstream in(settings);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto at = text.find("\"hostt\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 7, "\"hosta\"");
  std::ofstream(settings, std::ios::trunc) << text;
  twin.start_bridge();
  ASSERT_TRUE(eventually([&] { return twin.knows_remote("bob"); }, 15s)) << twin.bridge()->err();
  EXPECT_TRUE(twin.bridge()->wait_for_err("another bridge uses the host name hosta", 10s)) << twin.bridge()->err();
  EXPECT_TRUE(eventually(
      [&] {
        const auto j = nlohmann::json::parse(a_->kiv({"hub", "status", "--json"}).out, nullptr, false);
        return j.is_object() && j.value("host_conflict", false);
      },
      10s));
  EXPECT_EQ(doctor_status(a_->kiv({"doctor", "--json"}), "hub host name"), "warn");
  EXPECT_EQ(doctor_status(b_->kiv({"doctor", "--json"}), "hub host name"), "pass");

  EXPECT_EQ(twin.kiv({"send", "--from", "carol", "bob", "from the twin"}).exit_code, 0);
  EXPECT_EQ(a_->kiv({"send", "--from", "alice", "bob", "from hosta"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() >= 2; }, 15s))
      << "a message told queued never arrived: " << ::testing::PrintToString(b_->spool_rows("bob"));
  EXPECT_EQ(twin.outbox_rows(), 0);

  // Over what the hub carries: refused at once, nothing queued as if sent.
  const auto big = a_->kiv_with_input({"send", "--from", "alice", "bob", "-"}, std::string(1100000, 'x'));
  EXPECT_EQ(big.exit_code, 1) << big.out;
  EXPECT_NE(big.err.find("over its limit"), std::string::npos) << big.err;
  EXPECT_EQ(a_->outbox_rows(), 0);
  // And what follows still goes.
  EXPECT_EQ(a_->kiv({"send", "--from", "alice", "bob", "after the big one"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() >= 3; }, 15s)) << a_->bridge()->err();
}

// The hub is down longer than the presence age: the roster keeps what it
// last saw, so the sends still queue (an agent that is only unreachable is
// not unknown), and they arrive once the hub is back.
TEST_F(HubTest, HubDownWhileSendingQueuesAndDeliversOnceAfterRestart) {
  two_hosts();
  server().stop();
  // Through more than a few presence ages (and the bridge's waits on the
  // lost hub), bob stays known.
  const auto outage_end = Clock::now() + std::chrono::seconds(4 * kPresenceAge) + 6s;
  while (Clock::now() < outage_end) {
    ASSERT_TRUE(a_->knows_remote("bob")) << "the roster dropped bob while only the hub was down";
    std::this_thread::sleep_for(250ms);
  }
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    const auto r = a_->kiv({"send", "--from", "alice", "--json", "bob", "down-" + std::to_string(i)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, to_json(SendOutcome{"bob", SendStatus::Queued, true}) + "\n");
  }
  EXPECT_EQ(a_->outbox_rows(), kMessages);
  const auto status = a_->kiv({"hub", "status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_NE(status.out.find("not reached"), std::string::npos) << status.out;
  // The doctor tells it as the bridge sees it, once the bridge noticed.
  RunResult doctor;
  EXPECT_TRUE(eventually(
      [&] {
        doctor = a_->kiv({"doctor", "--json"});
        return doctor_status(doctor, "hub reached") == "fail";
      },
      5s))
      << doctor.out;
  EXPECT_EQ(doctor.exit_code, 1);

  server().start();
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() >= kMessages; }, 30s))
      << a_->bridge()->err() << b_->bridge()->err();
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back("alice: down-" + std::to_string(i));
  EXPECT_EQ(b_->spool_rows("bob"), expected);
  EXPECT_EQ(a_->outbox_rows(), 0);
}

TEST_F(HubTest, BridgesKilledAtRandomPointsLoseAndDoubleNothing) {
  two_hosts();
  if (HasFatalFailure()) return;
  exchange_while(40, [&] {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(30, 400);
    for (int round = 0; round < 12; ++round) {
      Host& victim = round % 2 == 0 ? *b_ : *a_;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      victim.kill_bridge();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random) / 3));
      victim.start_bridge();
    }
  });
}

// A hub of three nodes with the stream and the bucket on all three: one node
// is killed while messages flow and started again.
TEST_F(HubTest, AClusterNodeKilledMidFlowLosesAndDoublesNothing) {
  TempDir dir;
  std::vector<int> cluster_ports = {free_port(), free_port(), free_port()};
  std::vector<std::unique_ptr<NatsServer>> nodes;
  std::string urls;
  for (int i = 0; i < 3; ++i) {
    std::string routes;
    for (int j = 0; j < 3; ++j) {
      if (j != i) routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(cluster_ports[j]);
    }
    const std::string name = "n" + std::to_string(i);
    nodes.push_back(std::make_unique<NatsServer>(
        *nats_server_program(), dir.path() / name,
        std::vector<std::string>{"-n", name, "--cluster_name", "kivtest", "-cluster",
                                 "nats://127.0.0.1:" + std::to_string(cluster_ports[i]), "-routes", routes}));
    urls += (urls.empty() ? "" : ",") + nodes.back()->url();
  }
  for (auto& node : nodes) node->start();
  two_hosts_on(urls, {"--replicas", "3"}, 40s);
  if (HasFatalFailure()) return;
  exchange_while(20, [&] {
    std::this_thread::sleep_for(300ms);
    nodes[1]->kill();
    std::this_thread::sleep_for(1500ms);
    nodes[1]->start();
  });
}

TEST_F(HubTest, AgentsOfADeadBridgeDisappearWithinThePresenceAge) {
  two_hosts();
  b_->kill_bridge();
  const auto killed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !a_->knows_remote("bob"); }, 10s));
  const auto gone_after = Clock::now() - killed;
  EXPECT_EQ(doctor_status(b_->kiv({"doctor", "--json"}), "hub bridge"), "warn");
  // The age, one refresh tick (a third of it) and slack for the tool runs
  // on a loaded machine.
  EXPECT_LE(gone_after, std::chrono::seconds(kPresenceAge) + 3s);
  EXPECT_EQ(a_->kiv({"list"}).out.find("bob"), std::string::npos);
  EXPECT_EQ(a_->kiv({"send", "bob", "anyone?"}).exit_code, 1);
  EXPECT_EQ(a_->outbox_rows(), 0);

  // A perch that closes leaves the presence at the bridge's next round.
  ASSERT_TRUE(b_->kiv({"perch", "close", "bob"}).exit_code == 0);
  b_->start_bridge();
  EXPECT_EQ(a_->kiv({"perch", "close", "alice"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !b_->knows_remote("alice"); }, 5s));
}

TEST_F(HubTest, UnusableHubOrSettingsAreRefusedClearly) {
  Host host("hosta", test_workspace());
  const fs::path settings = host.vantle() / "hub" / "settings.json";

  // Nobody listens at the URL: not joined, nothing written.
  const auto nobody = host.join("nats://127.0.0.1:" + std::to_string(free_port()));
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_NE(nobody.err.find("was not reached"), std::string::npos) << nobody.err;
  EXPECT_FALSE(fs::exists(settings));

  // A server that wants a user and password.
  TempDir dir;
  NatsServer guarded(*nats_server_program(), "", {"--user", "kivuser", "--pass", "right-secret"});
  guarded.start();
  const fs::path wrong = dir.path() / "wrong";
  const fs::path right = dir.path() / "right";
  std::ofstream(wrong) << "not-the-secret\n";
  std::ofstream(right) << "right-secret\n";
  const auto refused = host.join(guarded.url(), {"--user", "kivuser", "--password-file", wrong.string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("refused the credentials"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(settings));
  const auto accepted = host.join(guarded.url(), {"--user", "kivuser", "--password-file", right.string()});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file named relative to where join ran is kept by its absolute path,
  // so that the bridge finds it from anywhere.
  RunOptions in_dir;
  in_dir.env = host.env();
  in_dir.launcher = {"/bin/sh", "-c", "cd \"" + dir.path().string() + "\" && exec \"$0\" \"$@\""};
  const auto relative = run_kiv({"hub", "join", guarded.url(), "--host", host.name(), "--workspace", test_workspace(),
                                 "--user", "kivuser", "--password-file", "right"},
                                in_dir);
  EXPECT_EQ(relative.exit_code, 0) << relative.err;
  const auto kept = nlohmann::json::parse(std::ifstream(settings), nullptr, false);
  EXPECT_EQ(kept.value("password_file", ""), right.string()) << kept.dump();
  const auto status = host.kiv({"hub", "status"});
  EXPECT_EQ(status.err.find("cannot be read"), std::string::npos) << status.err;

  // Settings open to group or others are refused by every user of them,
  // and a send to a remote agent queues nothing.
  ASSERT_EQ(host.join(server().url()).exit_code, 0);
  std::ofstream(host.vantle() / "hub" / "remote-agents.json")
      << R"([{"id":"bob","host":"hostb","state":"live","pid":1,"started":"","updated":1}])" << "\n";
  for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0660}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(settings.c_str(), mode), 0);
    for (const auto& args : std::vector<std::vector<std::string>>{{"hub", "run"}, {"hub", "status"}}) {
      const auto r = host.kiv(args);
      EXPECT_EQ(r.exit_code, 1) << args[1];
      EXPECT_NE(r.err.find("open to group or others"), std::string::npos) << r.err;
    }
    const auto doctor = host.kiv({"doctor", "--json"});
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_EQ(doctor_status(doctor, "hub settings"), "fail") << doctor.out;
    const auto send = host.kiv({"send", "bob", "hello"});
    EXPECT_EQ(send.exit_code, 1);
    EXPECT_NE(send.err.find("open to group or others"), std::string::npos) << send.err;
    EXPECT_EQ(host.outbox_rows(), 0);
  }
}

// --- Security: one account, users kept to their workspace -------------------

// The permissions docs/hub.md gives a user of workspace `ws` in an account
// shared with other workspaces.
std::string workspace_permissions(const std::string& ws) {
  const std::string stream = "kiv_" + ws;
  const std::string kv = "KV_kiv_" + ws + "_presence";
  std::string publish;
  for (const std::string& subject :
       {"kiv." + ws + ".>", "$KV.kiv_" + ws + "_presence.>", std::string("$JS.API.INFO"),
        std::string("$JS.API.STREAM.NAMES"),
        "$JS.API.STREAM.*." + stream, "$JS.API.CONSUMER.*." + stream, "$JS.API.CONSUMER.*." + stream + ".>",
        "$JS.API.CONSUMER.DURABLE.CREATE." + stream + ".>", "$JS.API.CONSUMER.MSG.NEXT." + stream + ".>",
        "$JS.ACK." + stream + ".>", "$JS.API.STREAM.*." + kv, "$JS.API.STREAM.MSG.GET." + kv,
        "$JS.API.DIRECT.GET." + kv + ".>", "$JS.API.CONSUMER.*." + kv, "$JS.API.CONSUMER.*." + kv + ".>",
        "$JS.FC." + kv + ".>"}) {
    publish += (publish.empty() ? "\"" : ", \"") + subject + "\"";
  }
  return "{ publish: { allow: [" + publish + "] }, subscribe: { allow: [\"_INBOX_" + ws + ".>\"] } }";
}

// A bare NATS client speaking the protocol over a socket: what a hostile
// user of the hub could do without kiv.
class RawNats {
 public:
  RawNats(int port, const std::string& user, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot reach nats-server");
    }
    (void)line();  // INFO
    const auto errors = exchange(R"(CONNECT {"verbose":false,"pedantic":false,"protocol":1,"headers":true,"user":")" +
                                 user + R"(","pass":")" + password + "\"}\r\n");
    if (!errors.empty()) throw std::runtime_error("connect refused: " + errors);
  }
  ~RawNats() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawNats(const RawNats&) = delete;
  RawNats& operator=(const RawNats&) = delete;

  // The server's complaints (-ERR lines) about `command`; empty when it
  // took it.
  std::string exchange(const std::string& command) {
    const std::string text = command + "PING\r\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "send failed";
    std::string errors;
    for (;;) {
      const auto l = line();
      if (!l) return errors + " (no PONG)";
      if (*l == "PONG") return errors;
      if (l->rfind("-ERR", 0) == 0) errors += *l;
    }
  }
  std::string subscribe(const std::string& subject) { return exchange("SUB " + subject + " " + std::to_string(++sid_) + "\r\n"); }
  std::string publish(const std::string& subject) { return exchange("PUB " + subject + " _INBOX_probe.1 0\r\n\r\n"); }

 private:
  std::optional<std::string> line() {
    const auto end = Clock::now() + 5s;
    for (;;) {
      if (const auto nl = buffer_.find("\r\n"); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 2);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  int sid_ = 0;
  std::string buffer_;
};

// One account for two workspaces, each user allowed only its own: the
// bridges work within those permissions, and the other workspace's user can
// neither read, pull, acknowledge nor listen to anything of them.
TEST_F(HubTest, AUserOfAnotherWorkspaceCannotReadAckOrListen) {
  TempDir dir;
  const fs::path config = dir.path() / "hub.conf";
  std::ofstream(config) << "jetstream { store_dir: \"" << (dir.path() / "js").string() << "\" }\n"
                        << "accounts { KIV { jetstream: enabled, users: [\n"
                        << "  { user: alice, password: alice-pw, permissions: " << workspace_permissions("wa") << " }\n"
                        << "  { user: bob, password: bob-pw, permissions: " << workspace_permissions("wb") << " }\n"
                        << "] } }\n";
  NatsServer guarded(*nats_server_program(), "", {"-c", config.string()});
  guarded.start();
  const fs::path alice_pw = dir.path() / "alice-pw";
  std::ofstream(alice_pw) << "alice-pw\n";

  // Two hosts of workspace wa, both logged in as alice: a message crosses.
  Host a("hosta", "wa");
  Host b("hostb", "wa");
  for (Host* host : {&a, &b}) {
    const auto joined = host->join(guarded.url(), {"--user", "alice", "--password-file", alice_pw.string()});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
  }
  a.open_perch("alice", alice_.pid());
  b.open_perch("bob", bob_.pid());
  a.start_bridge();
  b.start_bridge();
  ASSERT_TRUE(eventually([&] { return a.knows_remote("bob"); }, 15s)) << a.bridge()->err();
  ASSERT_EQ(a.kiv({"send", "--from", "alice", "bob", "within", "the", "rules"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return !b.spool_rows("bob").empty(); }, 15s));
  EXPECT_EQ(b.spool_rows("bob"), std::vector<std::string>{"alice: within the rules"});

  // A message for bob waits on wa's stream, not yet pulled.
  b.kill_bridge();
  ASSERT_EQ(a.kiv({"send", "--from", "alice", "bob", "private"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return a.outbox_rows() == 0; }, 15s));

  // The user of workspace wb, on the same account.
  RawNats intruder(guarded.port(), "bob", "bob-pw");
  EXPECT_EQ(intruder.subscribe("_INBOX_wb.>"), "") << "its own replies";
  EXPECT_EQ(intruder.publish("$JS.API.STREAM.INFO.kiv_wb"), "") << "its own stream";
  const std::vector<std::string> subscriptions = {"_INBOX.>", "_INBOX_wa.>", ">", "kiv.wa.>", "kiv.wa.to.bob",
                                                  "$KV.kiv_wa_presence.>", "$JS.ACK.kiv_wa.>"};
  for (const auto& subject : subscriptions) {
    EXPECT_NE(intruder.subscribe(subject).find("Permissions Violation"), std::string::npos) << "SUB " << subject;
  }
  const std::vector<std::string> publications = {
      "$JS.API.CONSUMER.MSG.NEXT.kiv_wa.to_bob",         // pull bob's messages
      "$JS.API.CONSUMER.CREATE.kiv_wa",                  // a consumer of its own on wa's stream
      "$JS.API.CONSUMER.CREATE.kiv_wa.spy.kiv.wa.to.bob",
      "$JS.API.CONSUMER.DURABLE.CREATE.kiv_wa.spy",
      "$JS.API.CONSUMER.INFO.kiv_wa.to_bob",
      "$JS.API.CONSUMER.DELETE.kiv_wa.to_bob",
      "$JS.API.STREAM.INFO.kiv_wa",
      "$JS.API.STREAM.MSG.GET.kiv_wa",                   // read a message by its sequence
      "$JS.API.STREAM.PURGE.kiv_wa",
      "$JS.API.STREAM.DELETE.kiv_wa",
      "$JS.ACK.kiv_wa.to_bob.1.1.1.1.0",                 // acknowledge one of bob's
      "$JS.API.DIRECT.GET.KV_kiv_wa_presence.$KV.kiv_wa_presence.bob",
      "$JS.API.CONSUMER.CREATE.KV_kiv_wa_presence",      // watch wa's presence
      "$KV.kiv_wa_presence.bob",                         // pose as bob of wa
      "kiv.wa.to.bob",                                   // send into wa
      "_INBOX_wa.anything",                              // answer in wa's place
  };
  for (const auto& subject : publications) {
    EXPECT_NE(intruder.publish(subject).find("Permissions Violation"), std::string::npos) << "PUB " << subject;
  }

  // What waited is still there for bob's own bridge, once.
  b.start_bridge();
  ASSERT_TRUE(eventually([&] { return b.spool_rows("bob").size() >= 2; }, 20s)) << b.bridge()->err();
  EXPECT_EQ(b.spool_rows("bob"), (std::vector<std::string>{"alice: within the rules", "alice: private"}));
}

// --- Faults a bridge recovers from ------------------------------------------

// The hub comes back with an empty store (set up anew): the bridges make the
// stream, the consumers and the bucket again, say so once, and messages flow
// as before (a new stream's sequences are not taken for old ones).
TEST_F(HubTest, AHubBackWithAnEmptyStoreIsSetUpAgain) {
  two_hosts();
  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "bob", "before"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 1; }, 15s));
  server().stop();
  server().wipe_store();
  server().start();
  EXPECT_TRUE(b_->bridge()->wait_for_err("no longer had the stream", 30s)) << b_->bridge()->err();
  EXPECT_TRUE(eventually([&] { return a_->knows_remote("bob") && b_->knows_remote("alice"); }, 15s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a_->kiv({"send", "--from", "alice", "bob", "after-" + std::to_string(i)}).exit_code, 0);
  }
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() >= 4; }, 30s))
      << a_->bridge()->err() << b_->bridge()->err() << "\noutbox: " << a_->outbox_rows();
  ASSERT_EQ(b_->kiv({"send", "--from", "bob", "alice", "back"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return a_->spool_rows("alice").size() == 1; }, 30s)) << b_->bridge()->err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b_->spool_rows("bob"),
            (std::vector<std::string>{"alice: before", "alice: after-0", "alice: after-1", "alice: after-2"}));
  // Told once, not at every round.
  (void)b_->bridge()->wait_for([](const std::string&, const std::string&) { return false; }, 500ms);
  const std::string& log = b_->bridge()->err();
  const std::string told = "no longer had the stream";
  EXPECT_EQ(log.find(told), log.rfind(told)) << log;
}

// Ids whose consumer name would pass the hub's limit (each byte outside the
// token characters takes three): every plain id receives, and two long ids
// that share a long beginning are two consumers.
TEST_F(HubTest, IdsOfEveryLengthReceive) {
  two_hosts();
  std::string first;
  for (int i = 0; i < 40; ++i) first += "agent.";  // 240 bytes, a token of 320
  std::string second = first;
  second.back() = '-';
  for (const auto& id : {first, second}) {
    ASSERT_GT(hub::consumer_name(id).size(), 0u);
    EXPECT_LE(hub::consumer_name(id).size(), 255u);
    b_->open_perch(id, bob_.pid());
  }
  EXPECT_NE(hub::consumer_name(first), hub::consumer_name(second));
  ASSERT_TRUE(eventually([&] { return a_->knows_remote(first) && a_->knows_remote(second); }, 15s))
      << b_->bridge()->err();
  for (const auto& id : {first, second}) {
    const auto sent = a_->kiv({"send", "--from", "alice", id, "to a long id"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  for (const auto& id : {first, second}) {
    EXPECT_TRUE(eventually([&] { return b_->spool_rows(id).size() == 1; }, 20s)) << b_->bridge()->err();
  }
}

// A perch forgotten while its messages are on the way is not made again by
// them: they stay on the hub and reach the perch when it is made anew.
TEST_F(HubTest, AForgottenPerchIsNotMadeAgainByAMessageFromTheHub) {
  // A long presence age: the bridges look at their perches only every 20 s,
  // so that hostb's puller for carol outlives her perch, and hosta keeps
  // knowing her meanwhile.
  constexpr int kLongAge = 60;
  auto carol = std::make_unique<Child>();
  two_hosts_on(server().url(), {}, 15s, kLongAge, [&] { b_->open_perch("carol", carol->pid()); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return a_->knows_remote("carol"); }, 15s)) << b_->bridge()->err();
  ASSERT_EQ(b_->kiv({"perch", "close", "carol"}).exit_code, 0);
  carol.reset();
  const auto forgot = b_->kiv({"forget", "carol"});
  ASSERT_EQ(forgot.exit_code, 0) << forgot.out << forgot.err;
  ASSERT_FALSE(fs::exists(b_->vantle() / "kivery" / "carol"));

  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "carol", "too late"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return a_->outbox_rows() == 0; }, 15s)) << a_->bridge()->err();
  EXPECT_TRUE(b_->bridge()->wait_for_err("carol has no perch here any more", 15s)) << b_->bridge()->err();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(b_->vantle() / "kivery" / "carol"));

  // A new perch of carol gets it (after the hub's ack wait).
  b_->kill_bridge();
  Child carol_again;
  b_->open_perch("carol", carol_again.pid());
  b_->start_bridge();
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("carol").size() == 1; }, 20s)) << b_->bridge()->err();
  EXPECT_EQ(b_->spool_rows("carol"), std::vector<std::string>{"alice: too late"});
}

// One id open on two hosts: the host that had it first receives all of its
// messages, the other pulls none and says why (log, status, doctor).
TEST_F(HubTest, AnIdOpenOnTwoHostsIsNotSplitAndTheConflictIsTold) {
  two_hosts();
  Child second_alice;
  b_->open_perch("alice", second_alice.pid());
  EXPECT_TRUE(b_->bridge()->wait_for_err("alice is open here and on host hosta", 15s)) << b_->bridge()->err();
  RunResult status;
  EXPECT_TRUE(eventually(
      [&] {
        status = b_->kiv({"hub", "status", "--json"});
        const auto j = nlohmann::json::parse(status.out, nullptr, false);
        return j.is_object() && j["held_elsewhere"] ==
                                    nlohmann::json::parse(R"([{"id":"alice","host":"hosta"}])");
      },
      10s))
      << status.out << status.err;
  EXPECT_EQ(doctor_status(b_->kiv({"doctor", "--json"}), "hub agents"), "warn");
  EXPECT_EQ(doctor_status(a_->kiv({"doctor", "--json"}), "hub agents"), "pass");

  // A third host sends to alice: every message goes to hosta.
  Host c("hostc", test_workspace());
  ASSERT_EQ(c.join(server().url()).exit_code, 0);
  c.start_bridge();
  ASSERT_TRUE(eventually([&] { return c.knows_remote("alice"); }, 15s)) << c.bridge()->err();
  constexpr int kMessages = 12;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(c.kiv({"send", "--from", "carol", "alice", "m" + std::to_string(i)}).exit_code, 0);
  }
  EXPECT_TRUE(eventually([&] { return a_->spool_rows("alice").size() == kMessages; }, 20s))
      << "hosta got " << a_->spool_rows("alice").size() << ", hostb got " << b_->spool_rows("alice").size();
  EXPECT_EQ(b_->spool_rows("alice").size(), 0u);

  // Once hosta's perch closes, hostb holds alice and receives.
  ASSERT_EQ(a_->kiv({"perch", "close", "alice"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return c.remote_host("alice") == "hostb"; }, 15s)) << b_->bridge()->err();
  ASSERT_EQ(c.kiv({"send", "--from", "carol", "alice", "now hostb"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("alice").size() == 1; }, 20s)) << b_->bridge()->err();
}

// Clock ticks (user + system) the process `pid` has used.
// Host a keeps an old, closed perch of bob, who is open on host b. Neither
// while b's bridge is down for longer than the presence age, nor while a's
// bridge is starting up, does a pull bob's messages into its closed perch:
// they wait on the hub for b.
TEST_F(HubTest, AClosedPerchElsewhereNeverTakesALiveAgentsMessages) {
  Child old_bob;
  two_hosts_on(server().url(), {}, 15s, kPresenceAge, [&] {
    a_->open_perch("bob", old_bob.pid());
    ASSERT_EQ(a_->kiv({"perch", "close", "bob"}).exit_code, 0);
  });
  if (HasFatalFailure()) return;
  Host c("hostc", test_workspace());
  ASSERT_EQ(c.join(server().url()).exit_code, 0);
  c.start_bridge();
  ASSERT_TRUE(eventually([&] { return c.knows_remote("bob"); }, 15s)) << c.bridge()->err();

  // c's bridge is killed (its roster stays), then b's; c queues for bob and
  // forwards once its bridge is back, while b's is away past the age.
  c.kill_bridge();
  b_->kill_bridge();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(c.kiv({"send", "--from", "carol", "bob", "down-" + std::to_string(i)}).exit_code, 0);
  }
  c.start_bridge();
  ASSERT_TRUE(eventually([&] { return c.outbox_rows() == 0; }, 15s)) << c.bridge()->err();
  std::this_thread::sleep_for(std::chrono::seconds(3 * kPresenceAge));
  EXPECT_EQ(a_->spool_rows("bob"), std::vector<std::string>{}) << a_->bridge()->err();

  b_->start_bridge();
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 3; }, 20s)) << b_->bridge()->err();

  // a's bridge starts again (its roster file empty after a clean stop)
  // while c sends on.
  a_->bridge()->signal(SIGTERM);
  ASSERT_TRUE(a_->bridge()->wait_exit(10s).has_value());
  std::thread sender([&] {
    for (int i = 1; i <= 20; ++i) {
      (void)c.kiv({"send", "--from", "carol", "bob", "start-" + std::to_string(i)});
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  a_->start_bridge();
  sender.join();
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 23; }, 20s))
      << "hostb got " << b_->spool_rows("bob").size() << ", hosta's closed perch got "
      << a_->spool_rows("bob").size();
  EXPECT_EQ(a_->spool_rows("bob"), std::vector<std::string>{}) << a_->bridge()->err();
}

// A bridge started while the hub is down says it is connecting (log,
// status), stops at once when asked (SIGTERM, --until-pid) and takes the
// hub when it comes.
TEST_F(HubTest, ABridgeStartedWhileTheHubIsDownTellsStopsAndConnectsLater) {
  Host a("hosta", test_workspace());
  ASSERT_EQ(a.join(server().url()).exit_code, 0);
  const fs::path state_file = a.vantle() / "hub" / "bridge.json";
  server().stop();
  const auto bridge_state = [&] {
    const auto j = nlohmann::json::parse(a.kiv({"hub", "status", "--json"}).out, nullptr, false);
    return j.is_object() && j["bridge_running"] == true ? j.value("bridge_state", "?") : std::string("none");
  };

  // Each way of stopping it: the owner's process ends, or SIGTERM.
  for (const bool by_owner : {true, false}) {
    SCOPED_TRACE(by_owner ? "--until-pid" : "SIGTERM");
    Child owner;
    KivProcess bridge({"hub", "run", "--presence-age", "2", "--until-pid", std::to_string(owner.pid())}, a.env());
    EXPECT_TRUE(bridge.wait_for_err("connecting", 10s)) << bridge.err();
    EXPECT_TRUE(eventually([&] { return bridge_state() == "connecting"; }, 5s)) << bridge_state();
    const auto human = a.kiv({"hub", "status"});
    EXPECT_NE(human.out.find("connecting: hub not reached yet"), std::string::npos) << human.out;
    if (by_owner) {
      ::kill(static_cast<pid_t>(owner.pid()), SIGKILL);
      EXPECT_TRUE(owner.wait_exit());
    } else {
      bridge.signal(SIGTERM);
    }
    EXPECT_EQ(bridge.wait_exit(5s), std::optional<int>(0)) << bridge.err();
    EXPECT_FALSE(fs::exists(state_file));
    // One line said it, however long it waited.
    const auto told = bridge.err();
    std::size_t lines = 0;
    for (std::size_t at = told.find("connecting"); at != std::string::npos; at = told.find("connecting", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << told;
  }

  // The hub comes: the bridge reaches it, says so, and runs.
  a.start_bridge();
  ASSERT_TRUE(a.bridge()->wait_for_err("connecting", 10s)) << a.bridge()->err();
  server().start();
  EXPECT_TRUE(a.bridge()->wait_for_err("reached", 15s)) << a.bridge()->err();
  EXPECT_TRUE(eventually([&] { return bridge_state() == "running"; }, 10s)) << bridge_state();
  Child alice;
  a.open_perch("alice", alice.pid());
  Host b("hostb", test_workspace());
  ASSERT_EQ(b.join(server().url()).exit_code, 0);
  b.start_bridge();
  EXPECT_TRUE(eventually([&] { return b.knows_remote("alice"); }, 15s)) << a.bridge()->err() << b.bridge()->err();
}

// A second bridge for one workspace is refused while the first runs, and
// the first keeps its state, its roster and its presence.
TEST_F(HubTest, ASecondBridgeForOneWorkspaceIsRefused) {
  two_hosts();
  if (HasFatalFailure()) return;
  const RunResult second = a_->kiv({"hub", "run", "--presence-age", "2"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another bridge already runs"), std::string::npos) << second.err;
  EXPECT_TRUE(fs::exists(a_->vantle() / "hub" / "bridge.json"));
  EXPECT_TRUE(a_->knows_remote("bob"));
  std::this_thread::sleep_for(std::chrono::seconds(kPresenceAge + 1));
  EXPECT_TRUE(b_->knows_remote("alice"));
  EXPECT_EQ(a_->kiv({"send", "--from", "alice", "bob", "still one bridge"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 1; }, 15s)) << a_->bridge()->err();
}

// A hub that takes smaller messages than kiv does (max_payload 64 KiB): a
// send over it is refused up front once the bridge knows the hub's limit;
// a message queued before is refused by the hub for good, set aside (kept,
// shown by status and the doctor, told once) and the rest flows.
TEST_F(HubTest, AMessageTheHubRefusesIsSetAsideAndTheRestFlows) {
  TempDir dir;
  const fs::path config = dir.path() / "hub.conf";
  std::ofstream(config) << "max_payload: 65536\n";
  NatsServer small(*nats_server_program(), dir.path() / "js", {"-c", config.string()});
  small.start();
  Child bert;
  two_hosts_on(small.url(), {}, 15s, kPresenceAge, [&] { b_->open_perch("bert", bert.pid()); });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return a_->knows_remote("bert"); }, 15s)) << b_->bridge()->err();
  const auto status_json = [&] { return nlohmann::json::parse(a_->kiv({"hub", "status", "--json"}).out, nullptr, false); };
  ASSERT_TRUE(eventually([&] { return status_json().value("max_payload", nlohmann::json()) == 65536; }, 10s))
      << status_json().dump();

  const std::string big(100000, 'x');
  const auto refused = a_->kiv({"send", "--from", "alice", "bob", big});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("over its limit"), std::string::npos) << refused.err;
  EXPECT_EQ(a_->outbox_rows(), 0);

  // With no bridge running the hub's limit is not known: it queues.
  a_->kill_bridge();
  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "bob", big}).exit_code, 0);
  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "bert", "a small one after it"}).exit_code, 0);
  a_->start_bridge();
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bert").size() == 1; }, 15s)) << a_->bridge()->err();
  EXPECT_TRUE(eventually([&] { return a_->outbox_rows() == 0; }, 10s)) << a_->bridge()->err();
  EXPECT_EQ(b_->spool_rows("bob"), std::vector<std::string>{});

  const auto j = status_json();
  ASSERT_TRUE(j.contains("refused") && j["refused"].size() == 1) << j.dump();
  EXPECT_EQ(j["refused"][0].value("to", ""), "bob");
  EXPECT_EQ(j["refused"][0].value("bytes", 0), 100000);
  EXPECT_EQ(a_->count(a_->vantle() / "hub" / "outbox.db", "SELECT COUNT(*) FROM refused WHERE length(body) = 100000"),
            1);
  EXPECT_NE(a_->kiv({"hub", "status"}).out.find("refused:   alice -> bob (100000 bytes)"), std::string::npos);
  EXPECT_EQ(doctor_status(a_->kiv({"doctor", "--json"}), "hub outbox"), "warn");
  std::this_thread::sleep_for(2s);  // more rounds: still told once
  (void)a_->bridge()->wait_for_err("never", 100ms);
  const auto& log = a_->bridge()->err();
  std::size_t told = 0;
  for (auto at = log.find("set aside"); at != std::string::npos; at = log.find("set aside", at + 1)) ++told;
  EXPECT_EQ(told, 1u) << log;
}

// Messages queued for one workspace stay in the outbox when the host leaves
// it and joins another: forwarded only to the workspace they were queued
// for, shown meanwhile as held, and delivered once that one is joined again.
TEST_F(HubTest, QueuedMessagesStayWithTheWorkspaceTheyWereQueuedFor) {
  two_hosts();
  if (HasFatalFailure()) return;
  a_->kill_bridge();  // its roster stays: bob is still known
  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "bob", "for the first workspace"}).exit_code, 0);
  const auto left = a_->kiv({"hub", "leave"});
  EXPECT_EQ(left.exit_code, 0);
  EXPECT_NE(left.out.find("1 message(s) queued for workspace " + test_workspace()), std::string::npos) << left.out;

  const std::string other = test_workspace().substr(0, 50) + "_other";
  ASSERT_EQ(a_->kiv({"hub", "join", server().url(), "--host", "hosta", "--workspace", other}).exit_code, 0);
  a_->start_bridge();
  nlohmann::json j;
  EXPECT_TRUE(eventually(
      [&] {
        j = nlohmann::json::parse(a_->kiv({"hub", "status", "--json"}).out, nullptr, false);
        return j.is_object() && j.value("bridge_state", "") == "running";
      },
      10s))
      << j.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a_->outbox_rows(), 1);
  j = nlohmann::json::parse(a_->kiv({"hub", "status", "--json"}).out, nullptr, false);
  EXPECT_EQ(j.value("outbox", -1), 0) << j.dump();
  EXPECT_EQ(j.value("outbox_other_workspaces", -1), 1) << j.dump();

  a_->kill_bridge();
  // Past the age: the host key of a's first bridge (killed) no longer
  // counts as a live bridge of that name.
  std::this_thread::sleep_for(std::chrono::seconds(kPresenceAge + 1));
  const auto rejoined = a_->join(server().url());
  ASSERT_EQ(rejoined.exit_code, 0) << rejoined.err;
  a_->start_bridge();
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 1; }, 15s)) << a_->bridge()->err();
  EXPECT_EQ(b_->spool_rows("bob"), std::vector<std::string>{"alice: for the first workspace"});
  EXPECT_EQ(a_->outbox_rows(), 0);
}

// A hub that hangs (SIGSTOP: connections stay open, nothing answers) for
// several presence ages: the roster is kept, sends still queue, the doctor
// and status say the hub does not answer; once it answers again all flows.
TEST_F(HubTest, AHungHubKeepsTheRosterAndIsToldNotReached) {
  two_hosts();
  if (HasFatalFailure()) return;
  struct Thaw {
    NatsServer& server;
    ~Thaw() { server.thaw(); }
  } thaw{server()};
  server().freeze();
  RunResult doctor;
  EXPECT_TRUE(eventually(
      [&] {
        doctor = a_->kiv({"doctor", "--json"});
        return doctor_status(doctor, "hub reached") == "fail";
      },
      15s))
      << doctor.out;
  EXPECT_NE(doctor.out.find("does not answer"), std::string::npos) << doctor.out;
  std::this_thread::sleep_for(std::chrono::seconds(4 * kPresenceAge));
  EXPECT_TRUE(a_->knows_remote("bob")) << a_->bridge()->err();
  const auto sent = a_->kiv({"send", "--from", "alice", "--json", "bob", "through the hang"});
  EXPECT_EQ(sent.out, to_json(SendOutcome{"bob", SendStatus::Queued, true}) + "\n") << sent.err;

  server().thaw();
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 1; }, 20s)) << a_->bridge()->err();
  EXPECT_TRUE(eventually([&] { return doctor_status(a_->kiv({"doctor", "--json"}), "hub reached") == "pass"; }, 15s));
  EXPECT_TRUE(a_->bridge()->wait_for_err("answers again", 5s)) << a_->bridge()->err();
}

// Host a has an old, closed perch of bob, who is open on host b: a send to
// bob from a goes to b through the hub (not into a's closed perch) and says
// so. A perch whose id is not UTF-8 cannot be published: told once.
TEST_F(HubTest, AClosedLocalPerchDoesNotHideTheLiveRemoteAgent) {
  Child old_bob;
  two_hosts_on(server().url(), {}, 15s, kPresenceAge, [&] {
    a_->open_perch("bob", old_bob.pid());
    ASSERT_EQ(a_->kiv({"perch", "close", "bob"}).exit_code, 0);
  });
  if (HasFatalFailure()) return;
  const auto sent = a_->kiv({"send", "--from", "alice", "bob", "for the live bob"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "queued for bob on host hostb (through the hub)\n");
  const auto json = a_->kiv({"send", "--from", "alice", "--json", "bob", "and again"});
  EXPECT_EQ(json.out, to_json(SendOutcome{"bob", SendStatus::Queued, true}) + "\n");
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 2; }, 15s)) << a_->bridge()->err();
  EXPECT_EQ(a_->spool_rows("bob"), std::vector<std::string>{});

  Child odd;
  a_->open_perch("caf\xe9", odd.pid());
  EXPECT_TRUE(a_->bridge()->wait_for_err("not UTF-8", 10s)) << a_->bridge()->err();
  std::this_thread::sleep_for(std::chrono::seconds(kPresenceAge));
  (void)a_->bridge()->wait_for_err("never", 100ms);
  const auto& log = a_->bridge()->err();
  EXPECT_EQ(log.find("not UTF-8"), log.rfind("not UTF-8")) << log;
  EXPECT_EQ(a_->kiv({"send", "--from", "alice", "bob", "after the odd perch"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 3; }, 15s)) << a_->bridge()->err();
}

long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // After the name: state is field 3, utime 14, stime 15 (1-based).
  return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// The times the threads of process `pid` went to sleep of their own accord
// (each is a wake-up later): the sum of their voluntary context switches.
long voluntary_switches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// An idle bridge with several agents sleeps: its pulls wait on the hub
// instead of asking every few seconds (which woke it about 20 times per
// agent in 10 s), it uses nearly no CPU, and a message still arrives at
// once. A presence age of 60 s puts no presence refresh into the 10 s
// looked at.
TEST_F(HubTest, AnIdleBridgeUsesNearlyNoCpuAndStillDeliversAtOnce) {
  std::vector<std::unique_ptr<Child>> agents;
  two_hosts_on(server().url(), {}, 15s, 60, [&] {
    for (int i = 0; i < 9; ++i) {
      agents.push_back(std::make_unique<Child>());
      b_->open_perch("idle" + std::to_string(i), agents.back()->pid());
    }
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return a_->knows_remote("idle8"); }, 15s));
  std::this_thread::sleep_for(2s);  // the pulls settle
  const pid_t bridge = b_->bridge()->pid();
  const long ticks_before = cpu_ticks(bridge);
  const long wakes_before = voluntary_switches(bridge);
  std::this_thread::sleep_for(10s);
  const long ticks = cpu_ticks(bridge) - ticks_before;
  const long wakes = voluntary_switches(bridge) - wakes_before;
  ASSERT_GE(ticks_before, 0);
  // 10 agents: a few heartbeats each, the presence watch's own.
  EXPECT_LE(wakes, 60) << ticks << " ticks, " << wakes << " wake-ups in 10 s";
  EXPECT_LE(ticks * 100, ::sysconf(_SC_CLK_TCK) * 10) << ticks << " ticks in 10 s: over 1% of a core";
  const auto start = Clock::now();
  ASSERT_EQ(a_->kiv({"send", "--from", "alice", "idle3", "wake"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("idle3").size() == 1; }, 10s));
  EXPECT_LE(Clock::now() - start, 1500ms);
}

// A ring to an agent of another host waits for its reply, which comes back
// through the hub; the MCP tool send reaches such an agent as kiv send does.
TEST_F(HubTest, ARingAcrossHostsGetsTheReply) {
  two_hosts();
  KivProcess ring({"ring", "--from", "alice", "--timeout", "30", "bob", "are", "you", "there?"}, a_->env());
  ASSERT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 1; }, 15s)) << a_->bridge()->err();
  EXPECT_EQ(b_->spool_rows("bob"), std::vector<std::string>{"alice: are you there?"});
  ASSERT_EQ(b_->kiv({"send", "--from", "bob", "alice", "yes,", "here"}).exit_code, 0);
  ASSERT_TRUE(ring.wait_for_out("bob replied: yes, here", 20s)) << ring.out() << ring.err();
  EXPECT_EQ(ring.wait_exit(5s), 0);

  // The MCP tool send reaches him too.
  RunOptions options;
  options.env = a_->env();
  options.env["KIV"] = "alice";
  options.input = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", {{"name", "send"}, {"arguments", {{"target", "bob"}, {"message", "by mcp"}}}}}}
                      .dump() +
                  "\n";
  const RunResult mcp = run_kiv({"mcp"}, options);
  EXPECT_NE(mcp.out.find(R"(\"status\":\"queued\")"), std::string::npos) << mcp.out << mcp.err;
  EXPECT_TRUE(eventually([&] { return b_->spool_rows("bob").size() == 2; }, 15s)) << a_->bridge()->err();
  EXPECT_EQ(b_->spool_rows("bob").back(), "alice: by mcp");
}

// --- The parts below the bridge, without a server ---------------------------

using InboundTest = TempHomeTest;

std::vector<std::string> rows_of(const fs::path& spool) {
  std::vector<std::string> rows;
  auto db = Database::open(spool, 5000);
  EXPECT_TRUE(db);
  auto stmt = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "test read");
  EXPECT_TRUE(stmt);
  while (true) {
    auto step = stmt->step();
    if (!step || *step != Statement::Step::Row) break;
    rows.push_back(stmt->column_text(0).value_or("") + ": " + stmt->column_text(1).value_or(""));
  }
  return rows;
}

// A redelivery (the bridge died between its commit and its acknowledgement)
// is stored once; the same sequence of a stream made anew is another
// message; the messages table keeps its exact form.
TEST_F(InboundTest, ARedeliveredMessageIsStoredOnce) {
  const fs::path dir = kivery_dir();
  using hub::InboundMessage;
  const std::vector<InboundMessage> first = {{100, 1, "alice", "one"}, {100, 2, "alice", "two"}};
  const std::vector<InboundMessage> again = {{100, 2, "alice", "two"}, {100, 3, "carol", "three"}};
  const std::vector<InboundMessage> new_stream = {{200, 1, "alice", "one, anew"}};
  // No perch (never made, or forgotten): nothing stored, nothing made.
  auto stored = hub::store_inbound("bob", first, dir);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->no_perch);
  EXPECT_EQ(stored->added, 0u);
  EXPECT_FALSE(fs::exists(kivery() / "bob"));
  fs::create_directories(kivery() / "bob");
  stored = hub::store_inbound("bob", first, dir);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->added, 2u);
  stored = hub::store_inbound("bob", again, dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->added, 1u);
  stored = hub::store_inbound("bob", again, dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->added, 0u);
  stored = hub::store_inbound("bob", new_stream, dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->added, 1u);

  const fs::path spool = kivery() / "bob" / "spool.db";
  EXPECT_EQ(rows_of(spool),
            (std::vector<std::string>{"alice: one", "alice: two", "carol: three", "alice: one, anew"}));
  EXPECT_TRUE(fs::exists(kivery() / "bob" / ".has-messages"));
  auto pending = pending_count("bob", dir);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 4);
  // The messages table is exactly a send's.
  ASSERT_TRUE(enqueue("carol", "alice", "plain", dir));
  const auto schema_of = [](const fs::path& file) {
    std::vector<std::string> tables;
    auto db = Database::open(file, 5000);
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'table' ORDER BY name", "t");
    EXPECT_TRUE(stmt);
    while (true) {
      auto step = stmt->step();
      if (!step || *step != Statement::Step::Row) break;
      tables.push_back(stmt->column_text(0).value_or(""));
    }
    return tables;
  };
  auto with_hub = schema_of(spool);
  const auto plain = schema_of(kivery() / "carol" / "spool.db");
  ASSERT_EQ(with_hub.size(), 3u);
  EXPECT_EQ(with_hub[0].rfind("hub_received: ", 0), 0u);
  with_hub.erase(with_hub.begin());
  EXPECT_EQ(with_hub, plain);
}

TEST(HubNames, AgentIdsBecomeTokensOneToOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bob", "bob"},          {"a.b", "a=2Eb"},        {"x=y", "x=3Dy"},
      {"two words", "two=20words"}, {"\xC3\xA9t\xC3\xA9", "=C3=A9t=C3=A9"}, {"a*>", "a=2A=3E"},
  };
  for (const auto& [id, token] : cases) {
    EXPECT_EQ(hub::agent_token(id), token) << id;
    EXPECT_EQ(hub::agent_from_token(token), id) << token;
  }
  for (const char* bad : {"=", "=4", "=G1", "a.b", "=4g"}) EXPECT_EQ(hub::agent_from_token(bad), std::nullopt) << bad;
  EXPECT_EQ(hub::agent_subject("ws", "a.b"), "kiv.ws.to.a=2Eb");
}

// Consumer names stay within the hub's limit: short ones keep their
// readable form (and so the consumers made before), long ones become a
// SHA-256 of the id, which must be the real one (FIPS 180-4's examples,
// one of them across the padding's block boundary).
TEST(HubNames, LongIdsGetAHashedConsumerName) {
  EXPECT_EQ(hub::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hub::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hub::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hub::consumer_name("bob"), "to_bob");
  EXPECT_EQ(hub::consumer_name("a.b"), "to_a=2Eb");
  const std::string longest(255, '.');
  EXPECT_EQ(hub::consumer_name(longest), "toh_" + hub::sha256_hex(longest));
  const std::string at_limit(hub::kMaxConsumerName - 3, 'x');
  EXPECT_EQ(hub::consumer_name(at_limit), "to_" + at_limit);
  EXPECT_EQ(hub::consumer_name(at_limit + "x").rfind("toh_", 0), 0u);
}

}  // namespace
}  // namespace kiv::test
