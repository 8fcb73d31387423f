// The spool under load, under crashes and on a full disk, driven through the
// real kiv tool as child processes against a temporary HOME:
//   - many concurrent senders while list and doctor run in a loop: every
//     message reported queued is stored exactly once, nothing else is stored,
//     and the database stays intact;
//   - senders killed with SIGKILL at random moments: the database stays intact
//     and every message whose record was printed is there;
//   - a perch that is a link re-pointed between two directories while
//     senders write through it: nothing is lost, nothing stored twice;
//   - a file-size limit that SQLite cannot write past: the send fails with
//     its error on standard error, prints no record, and the spool keeps
//     every earlier row.
// Each test prints its figures (counts, durations) on one "[ figures ]" line.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/posix_fd.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest any one run of the tool may take before the test gives up on it.
constexpr auto kRunDeadline = std::chrono::seconds(60);

// ---------------------------------------------------------------------------
// Running the tool

using kiv::test::Fd;
using kiv::test::make_pipe;
using kiv::test::Pipe;

std::string kiv_path() { return std::string(KIV_BINARY_DIR) + "/kiv"; }

// A started tool. The owner drains its output and then waits for it.
struct Started {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Starts `kiv args...` with this process's environment, standard input from
// /dev/null. With `file_size_limit`, the child gets that RLIMIT_FSIZE and
// ignores SIGXFSZ, so a write past the limit fails with EFBIG instead of
// killing it. Only async-signal-safe calls run between fork and exec.
Started start_kiv(const std::vector<std::string>& args, std::optional<rlim_t> file_size_limit = std::nullopt) {
  const std::string program = kiv_path();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) throw std::runtime_error("cannot open /dev/null");
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    if (file_size_limit) {
      action.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &action, nullptr);
      const struct rlimit limit {*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (::dup2(null_in.get(), STDIN_FILENO) < 0 || ::dup2(out.write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err.write.get(), STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  return Started{pid, std::move(out.read), std::move(err.read)};
}

// Reads both output streams of `child` to their end. False when the deadline
// passed first (the child is then killed).
bool drain(Started& child, std::string& out, std::string& err) {
  const auto deadline = Clock::now() + kRunDeadline;
  std::vector<std::pair<Fd*, std::string*>> open{{&child.out, &out}, {&child.err, &err}};
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(child.pid, SIGKILL);
      return false;
    }
    std::vector<pollfd> fds;
    for (const auto& [fd, sink] : open) fds.push_back(pollfd{fd->get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open[i].first->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return true;
}

// Waits until `pid` has ended without reaping it: its id cannot be reused
// until reap() runs.
void wait_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::runtime_error("waitid failed");
  }
}

// Reaps `pid` and returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

struct ToolRun {
  int status = 0;  // wait status
  bool timed_out = false;
  std::string out;
  std::string err;

  bool exited() const { return WIFEXITED(status); }
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
  std::string describe() const {
    return fmt::format("status {} (exit {}), stdout [{}], stderr [{}]{}", status, code(), out, err,
                       timed_out ? ", timed out" : "");
  }
};

ToolRun run_kiv(const std::vector<std::string>& args, std::optional<rlim_t> file_size_limit = std::nullopt) {
  Started child = start_kiv(args, file_size_limit);
  ToolRun run;
  run.timed_out = !drain(child, run.out, run.err);
  run.status = reap(child.pid);
  return run;
}

// ---------------------------------------------------------------------------
// Reading a spool as any SQLite program would

std::string integrity_of(const fs::path& file) {
  auto db = kiv::Database::open(file, 5000);
  if (!db) return "cannot open: " + db.error().text();
  auto check = db->prepare("PRAGMA integrity_check", "integrity check");
  if (!check) return "cannot check: " + check.error().text();
  std::string verdict;
  for (;;) {
    auto step = check->step();
    if (!step) return "check failed: " + step.error().text();
    if (*step == kiv::Statement::Step::Done) break;
    if (!verdict.empty()) verdict += "; ";
    verdict += check->column_text(0).value_or("?");
  }
  return verdict;
}

struct Message {
  std::string from;
  std::string body;
};

// The messages in arrival order; none when the file holds no table yet.
std::vector<Message> messages_of(const fs::path& file) {
  auto db = kiv::Database::open(file, 5000);
  if (!db) throw std::runtime_error("cannot open " + file.string() + ": " + db.error().text());
  {
    auto table = db->prepare("SELECT 1 FROM sqlite_master WHERE name = 'messages'", "find table");
    if (!table) throw std::runtime_error("cannot read " + file.string() + ": " + table.error().text());
    auto found = table->step();
    if (!found) throw std::runtime_error("cannot read " + file.string() + ": " + found.error().text());
    if (*found == kiv::Statement::Step::Done) return {};
  }
  auto select = db->prepare("SELECT from_id, body FROM messages ORDER BY id", "read messages");
  if (!select) throw std::runtime_error("cannot read " + file.string() + ": " + select.error().text());
  std::vector<Message> out;
  for (;;) {
    auto step = select->step();
    if (!step) throw std::runtime_error("cannot read " + file.string() + ": " + step.error().text());
    if (*step == kiv::Statement::Step::Done) break;
    out.push_back(Message{select->column_text(0).value_or("<not text>"), select->column_text(1).value_or("<not text>")});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixture: one offline perch (a descriptor, no `ready`) in a workspace that
// the doctor finds complete.

constexpr const char* kPerch = "inbound";
const std::string kQueuedLine = R"({"target":"inbound","status":"queued","queued":true})"
                                "\n";

class Stress : public kiv::test::TempHomeTest {
 protected:
  Stress() {
    const fs::path perch = make_perch(kPerch);
    write(perch / "info.json", descriptor("listener", "\"not-a-number\""));
    for (const char* dir : {"ondrels/tracked", "quarns", "status", "logs_latest"}) {
      fs::create_directories(vantle() / dir);
    }
  }

  fs::path spool_file() const { return kivery() / kPerch / "spool.db"; }
};

// What one send printed and how it ended.
struct SendRecord {
  std::string sender;
  std::string body;
  ToolRun run;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `senders` threads, each running `each` real `kiv send --json` to kPerch one
// after another ("message <i> of sender-<s>"); what each printed, by sender.
std::vector<std::vector<SendRecord>> send_from_every_sender(int senders, int each) {
  std::vector<std::vector<SendRecord>> records(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&records, s, each] {
      const std::string sender = fmt::format("sender-{}", s);
      for (int i = 0; i < each; ++i) {
        SendRecord record{sender, fmt::format("message {} of {}", i, sender), {}};
        record.run = run_kiv({"send", "--json", "--from", sender, kPerch, record.body});
        records[static_cast<std::size_t>(s)].push_back(std::move(record));
      }
    });
  }
  for (auto& t : threads) t.join();
  return records;
}

// ---------------------------------------------------------------------------
// 1. Concurrent senders with list and doctor running alongside

TEST_F(Stress, ConcurrentSendersLoseNothingWhileListAndDoctorRun) {
  constexpr int kSenders = 16;
  constexpr int kSendsEach = 200;

  std::atomic<bool> sending{true};
  std::vector<ToolRun> list_failures;
  std::vector<ToolRun> doctor_failures;
  std::vector<std::int64_t> pending_seen;
  int list_runs = 0;
  int doctor_runs = 0;

  const auto start = Clock::now();

  std::thread lister([&] {
    while (sending.load()) {
      ToolRun run = run_kiv({"list", "--json"});
      ++list_runs;
      if (run.code() != 0 || !run.err.empty()) {
        list_failures.push_back(std::move(run));
        continue;
      }
      std::int64_t pending = -1;
      try {
        const auto listing = nlohmann::json::parse(run.out);
        for (const auto& perch : listing.at("offline")) {
          if (perch.at("id").get<std::string>() == kPerch) pending = perch.at("pending").get<std::int64_t>();
        }
      } catch (const std::exception&) {
      }
      if (pending < 0) {
        list_failures.push_back(std::move(run));
        continue;
      }
      pending_seen.push_back(pending);
    }
  });
  std::thread doctor([&] {
    while (sending.load()) {
      ToolRun run = run_kiv({"doctor", "--json"});
      ++doctor_runs;
      bool parsed = false;
      try {
        parsed = nlohmann::json::parse(run.out).at("fail_count") == 0;
      } catch (const std::exception&) {
      }
      if (run.code() != 0 || !run.err.empty() || !parsed) doctor_failures.push_back(std::move(run));
    }
  });

  const auto records = send_from_every_sender(kSenders, kSendsEach);
  const double send_seconds = seconds_since(start);
  sending.store(false);
  lister.join();
  doctor.join();

  // Every send either printed its record and exited 0, or printed nothing
  // and exited 1 with its reason on standard error.
  std::map<std::string, std::string> queued;  // body -> sender
  int errors = 0;
  std::string error_texts;  // the first few, for the failure message
  for (const auto& per_sender : records) {
    for (const auto& record : per_sender) {
      if (record.run.code() == 0) {
        EXPECT_EQ(record.run.out, kQueuedLine) << record.body << ": " << record.run.describe();
        EXPECT_EQ(record.run.err, "") << record.body;
        queued.emplace(record.body, record.sender);
      } else {
        if (++errors <= 3) error_texts += "\n  " + record.run.err;
        EXPECT_EQ(record.run.code(), 1) << record.body << ": " << record.run.describe();
        EXPECT_EQ(record.run.out, "") << record.body << ": an error must not also report the message";
        EXPECT_NE(record.run.err, "") << record.body << ": an error must say why";
      }
    }
  }
  // Under this load the spool's busy wait absorbs every competing writer.
  EXPECT_EQ(errors, 0) << "sends that reported an error:" << error_texts;

  EXPECT_EQ(integrity_of(spool_file()), "ok");
  std::map<std::string, int> stored;
  for (const auto& message : messages_of(spool_file())) {
    ++stored[message.body];
    const auto it = queued.find(message.body);
    if (it == queued.end()) {
      ADD_FAILURE() << "stored but not reported queued: " << message.body;
    } else {
      EXPECT_EQ(message.from, it->second) << message.body;
    }
  }
  for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << "stored " << count << " times: " << body;
  for (const auto& [body, sender] : queued) EXPECT_EQ(stored.count(body), 1u) << "reported queued, missing: " << body;

  // The listings saw the spool only grow, never past what was sent.
  for (const auto& run : list_failures) ADD_FAILURE() << "list: " << run.describe();
  for (const auto& run : doctor_failures) ADD_FAILURE() << "doctor: " << run.describe();
  for (std::size_t i = 0; i < pending_seen.size(); ++i) {
    EXPECT_GE(pending_seen[i], i == 0 ? 0 : pending_seen[i - 1]) << "pending count went down at listing " << i;
    EXPECT_LE(pending_seen[i], std::int64_t{kSenders} * kSendsEach);
  }
  const ToolRun final_list = run_kiv({"list", "--json"});
  EXPECT_NE(final_list.out.find(fmt::format("\"pending\":{}", queued.size())), std::string::npos)
      << final_list.describe();

  std::printf("[ figures ] %d senders x %d sends = %d kiv send runs in %.1f s (%.1f sends/s); %zu queued, %d errors; "
              "%d list and %d doctor runs alongside; %zu rows stored, integrity ok\n",
              kSenders, kSendsEach, kSenders * kSendsEach, send_seconds,
              kSenders * kSendsEach / send_seconds, queued.size(), errors, list_runs, doctor_runs, stored.size());
}

// ---------------------------------------------------------------------------
// 2. Senders killed at random moments

// The tool currently run by one sender thread. A killer may signal it only
// while holding the lock, and the sender clears it under the lock before it
// reaps the process, so a signal never reaches a reused process id.
struct Slot {
  std::mutex lock;
  pid_t pid = 0;
};

TEST_F(Stress, SendersKilledAtRandomMomentsLeaveAnIntactSpoolWithEveryReportedMessage) {
  constexpr int kSenders = 16;
  constexpr int kSendsEach = 60;

  std::vector<std::vector<SendRecord>> records(kSenders);
  std::vector<Slot> slots(kSenders);
  std::atomic<bool> sending{true};
  int kills = 0;

  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Slot& slot = slots[static_cast<std::size_t>(s)];
      const std::string sender = fmt::format("sender-{}", s);
      for (int i = 0; i < kSendsEach; ++i) {
        SendRecord record{sender, fmt::format("message {} of {}", i, sender), {}};
        Started child = start_kiv({"send", "--json", "--from", sender, kPerch, record.body});
        {
          std::lock_guard guard(slot.lock);
          slot.pid = child.pid;
        }
        record.run.timed_out = !drain(child, record.run.out, record.run.err);
        wait_unreaped(child.pid);
        {
          std::lock_guard guard(slot.lock);
          slot.pid = 0;
        }
        record.run.status = reap(child.pid);
        records[static_cast<std::size_t>(s)].push_back(std::move(record));
      }
    });
  }
  std::thread killer([&] {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(0, 40000);
    std::uniform_int_distribution<int> pick(0, kSenders - 1);
    while (sending.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      Slot& slot = slots[static_cast<std::size_t>(pick(random))];
      std::lock_guard guard(slot.lock);
      if (slot.pid > 0 && ::kill(slot.pid, SIGKILL) == 0) ++kills;
    }
  });
  for (auto& t : senders) t.join();
  const double seconds = seconds_since(start);
  sending.store(false);
  killer.join();

  std::map<std::string, std::string> printed;  // body -> sender
  std::set<std::string> all_bodies;
  int killed = 0;
  int errors = 0;
  std::string error_texts;  // the first few, for the failure message
  for (const auto& per_sender : records) {
    for (const auto& record : per_sender) {
      all_bodies.insert(record.body);
      EXPECT_FALSE(record.run.timed_out) << record.body;
      if (record.run.killed_by(SIGKILL)) {
        ++killed;
        // A record printed before the kill still counts as a promise.
        if (record.run.out == kQueuedLine) printed.emplace(record.body, record.sender);
        continue;
      }
      if (record.run.code() == 0) {
        EXPECT_EQ(record.run.out, kQueuedLine) << record.body << ": " << record.run.describe();
        printed.emplace(record.body, record.sender);
      } else {
        if (++errors <= 3) error_texts += "\n  " + record.run.err;
        EXPECT_EQ(record.run.code(), 1) << record.body << ": " << record.run.describe();
        EXPECT_EQ(record.run.out, "") << record.body;
        EXPECT_NE(record.run.err, "") << record.body;
      }
    }
  }
  EXPECT_GT(killed, 0) << "no sender was killed: the test proved nothing";
  EXPECT_EQ(errors, 0) << "senders that were not killed reported errors:" << error_texts;

  EXPECT_EQ(integrity_of(spool_file()), "ok");
  std::map<std::string, int> stored;
  for (const auto& message : messages_of(spool_file())) {
    ++stored[message.body];
    EXPECT_EQ(all_bodies.count(message.body), 1u) << "stored but never sent: " << message.body;
  }
  for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << "stored " << count << " times: " << body;
  for (const auto& [body, sender] : printed) EXPECT_EQ(stored.count(body), 1u) << "record printed, missing: " << body;

  // The spool takes new messages after the crashes.
  const ToolRun after = run_kiv({"send", "--json", kPerch, "after the crashes"});
  EXPECT_EQ(after.code(), 0) << after.describe();
  EXPECT_EQ(integrity_of(spool_file()), "ok");
  EXPECT_EQ(messages_of(spool_file()).back().body, "after the crashes");

  std::printf("[ figures ] %d senders x %d sends = %d kiv send runs in %.1f s; %d SIGKILLs sent, %d runs killed; "
              "%zu records printed, %zu rows stored (%zu from killed runs that had not printed), integrity ok\n",
              kSenders, kSendsEach, kSenders * kSendsEach, seconds, kills, killed, printed.size(), stored.size(),
              stored.size() - printed.size());
}

// ---------------------------------------------------------------------------
// 3. A perch that is a link, re-pointed while senders write through it
//
// The workspace allows a perch to be a symbolic link to a directory elsewhere.
// SQLite opens spool.db when the connection opens and its -wal and -shm files
// by name later; a connection must take all three from the directory the
// link named at the open, whatever the link names by then. Here the link
// switches between two real perches every ~2 ms (an atomic rename of a new
// link over it) while several senders run: every message reported queued is
// stored exactly once across the two spools, and both stay intact.

TEST_F(Stress, SendsThroughAPerchRelinkedMidSendAreStoredOnceAcrossItsTargets) {
  constexpr int kSenders = 4;
  constexpr int kSendsEach = 150;

  const fs::path link = kivery() / kPerch;
  const fs::path targets[2] = {home() / "perches" / "first", home() / "perches" / "second"};
  for (const auto& target : targets) {
    fs::create_directories(target);
    fs::copy_file(link / "info.json", target / "info.json");
  }
  fs::remove_all(link);
  fs::create_directory_symlink(targets[0], link);

  std::atomic<bool> sending{true};
  int relinks = 0;
  std::thread relinker([&] {
    const fs::path next = home() / "perch-link.tmp";
    for (int i = 1; sending.load(); ++i) {
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(targets[i % 2], next);
      fs::rename(next, link);  // rename(2): the link is replaced atomically
      ++relinks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = Clock::now();
  const auto records = send_from_every_sender(kSenders, kSendsEach);
  const double seconds = seconds_since(start);
  sending.store(false);
  relinker.join();

  std::map<std::string, std::string> queued;  // body -> sender
  int errors = 0;
  std::string error_texts;  // the first few, for the failure message
  for (const auto& per_sender : records) {
    for (const auto& record : per_sender) {
      EXPECT_FALSE(record.run.timed_out) << record.body;
      if (record.run.code() == 0) {
        EXPECT_EQ(record.run.out, kQueuedLine) << record.body << ": " << record.run.describe();
        queued.emplace(record.body, record.sender);
      } else {
        if (++errors <= 3) error_texts += "\n  " + record.run.err;
        EXPECT_EQ(record.run.out, "") << record.body << ": " << record.run.describe();
      }
    }
  }
  // The link always names a complete perch: no send has a reason to fail.
  EXPECT_EQ(errors, 0) << "sends that reported an error:" << error_texts;

  std::map<std::string, int> stored;
  std::size_t in_target[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    const fs::path spool = targets[t] / "spool.db";
    if (!fs::exists(spool)) continue;
    EXPECT_EQ(integrity_of(spool), "ok") << spool;
    for (const auto& message : messages_of(spool)) {
      ++stored[message.body];
      ++in_target[t];
      const auto it = queued.find(message.body);
      if (it != queued.end()) {
        EXPECT_EQ(message.from, it->second) << message.body;
      }
    }
  }
  for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << "stored " << count << " times: " << body;
  for (const auto& [body, sender] : queued) EXPECT_EQ(stored.count(body), 1u) << "reported queued, missing: " << body;
  EXPECT_GT(relinks, 10) << "the link hardly moved: the test proved little";

  std::printf("[ figures ] %d senders x %d sends through a link re-pointed %d times in %.1f s: %zu queued, "
              "%d errors; stored %zu + %zu rows in the two targets, integrity ok\n",
              kSenders, kSendsEach, relinks, seconds, queued.size(), errors, in_target[0], in_target[1]);
}

// ---------------------------------------------------------------------------
// 4. A full disk: SQLite cannot grow its files

struct FullDiskCase {
  const char* name;
  int earlier_rows;       // messages in the spool before the failing send (0: no spool yet)
  rlim_t limit;           // RLIMIT_FSIZE of the failing send
  std::size_t body_size;  // length of the failing message
};

class FullDisk : public Stress, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, SendFailsLoudlyAndTheSpoolStaysIntact) {
  const FullDiskCase& c = GetParam();
  const fs::path kivery_path = kivery();
  for (int i = 0; i < c.earlier_rows; ++i) {
    ASSERT_TRUE(kiv::enqueue(kPerch, "earlier", fmt::format("earlier {}", i), kivery_path).has_value());
  }
  if (c.earlier_rows > 0) {
    // The registry is there already too, as on any machine that has sent before.
    const ToolRun warm_up = run_kiv({"send", "--json", kPerch, "warm-up"});
    ASSERT_EQ(warm_up.code(), 0) << warm_up.describe();
  }
  const auto rows_before = fs::exists(spool_file()) ? messages_of(spool_file()).size() : 0u;

  const std::string body(c.body_size, 'x');
  const auto start = Clock::now();
  const ToolRun run = run_kiv({"send", "--json", kPerch, body}, c.limit);
  const double seconds = seconds_since(start);

  EXPECT_EQ(run.code(), 1) << run.describe();
  EXPECT_EQ(run.out, "") << "nothing may be reported as queued";
  EXPECT_NE(run.err.find("message not delivered"), std::string::npos) << run.describe();

  if (fs::exists(spool_file())) {
    EXPECT_EQ(integrity_of(spool_file()), "ok");
    const auto rows = messages_of(spool_file());
    EXPECT_EQ(rows.size(), rows_before);
    for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < c.earlier_rows; ++i) {
      EXPECT_EQ(rows[i].body, fmt::format("earlier {}", i));
    }
    for (const auto& row : rows) EXPECT_NE(row.body, body) << "the failed message was stored";
  }

  // With the limit gone the same spool takes the message.
  const ToolRun again = run_kiv({"send", "--json", kPerch, body});
  EXPECT_EQ(again.code(), 0) << again.describe();
  EXPECT_EQ(again.out, kQueuedLine);
  EXPECT_EQ(integrity_of(spool_file()), "ok");
  const auto rows = messages_of(spool_file());
  ASSERT_EQ(rows.size(), rows_before + 1);
  EXPECT_EQ(rows.back().body, body);

  std::printf("[ figures ] %s: %zu earlier rows, limit %llu bytes, %zu-byte message refused in %.2f s: %s",
              c.name, rows_before, static_cast<unsigned long long>(c.limit), c.body_size, seconds, run.err.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Stress, FullDisk,
    ::testing::Values(
        // Not one byte may be written: the log cannot take its first frame.
        FullDiskCase{"NoRoomAtAll", 50, 0, 32},
        // Room for the log's first pages, not for a message of 120 KiB (an
        // argument may hold at most 128 KiB).
        FullDiskCase{"MessageLargerThanTheRoomLeft", 50, 64 * 1024, 120 * 1024},
        // A perch without a spool: the new database cannot be written.
        FullDiskCase{"NewSpoolCannotBeCreated", 0, 0, 32}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

}  // namespace

#else

TEST(Stress, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through fork and exec"; }

#endif
