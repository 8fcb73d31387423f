// kiv inbox: the pending messages of an agent, each marked delivered once
// it has been written out.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "agent/inbox.hpp"
#include "agent/inbox_json.hpp"
#include "agent/inbox_follow.hpp"
#include "agent/inbox_reader.hpp"
#include "common/kivery.hpp"
#include "cli/agent_id.hpp"
#include "cli/broken_pipe.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/no_perch.hpp"
#include "cli/output.hpp"
#include "cli/render.hpp"
#include "cli/value_checks.hpp"
#include "kiv/list.hpp"

namespace kiv::cli {
namespace {

struct InboxArgs {
  std::string id;
  bool peek = false;
  bool follow = false;
  bool json = false;
  std::size_t limit = 0;
  CLI::Option* id_option = nullptr;
};

// "2026-01-02 03:04:05" (UTC) for a Unix time.
std::string utc_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds{seconds}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// "[time] from: first line", further lines of the body indented by two
// blanks; every line made safe for a terminal. A message sent without a
// sender id shows as from "(no sender)".
std::string for_people(const kiv::agent::InboxMessage& message) {
  const std::string from = message.from.empty() ? "(no sender)" : printable(message.from);
  std::string out = fmt::format("[{}] {}:", utc_text(message.created_at), from);
  std::string_view body = message.body;
  bool first = true;
  for (;;) {
    const auto end = body.find('\n');
    out += first ? " " : "  ";
    out += printable(body.substr(0, end));
    out += '\n';
    first = false;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

int run_inbox(const InboxArgs& args) {
  const auto id = resolve_agent_id(args.id_option, args.id, "inbox");
  if (!id) return kExitUsage;
  // A mistyped id would otherwise read (and make) a spool nobody writes to.
  // A follower may wait for a perch that is opened later.
  if (!args.follow && !kiv::perch_exists(*id)) {
    write_out(stderr, "kiv inbox: " + no_perch_text(*id, "no inbox to read") + "\n");
    return kExitFailure;
  }
  report_broken_pipe_as_error();

  const auto show = [&](const kiv::agent::InboxMessage& message) {
    const std::string text = args.json ? kiv::agent::inbox_json(message) + "\n" : for_people(message);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
  };

  // An open perch without the `.has-messages` marker has nothing pending
  // (inbox.hpp): then, as in the hooks, no database is opened. A follower
  // reads the spool all the same.
  // People hear that there was nothing; --json prints nothing.
  const auto tell_none = [&] {
    if (!args.json && !args.follow) write_out(stderr, "no messages for " + printable(*id) + "\n");
  };
  if (!args.follow && kiv::agent::open_and_nothing_pending(*id)) {
    tell_none();
    return kExitOk;
  }

  const kiv::agent::ReadOptions options{args.limit, args.peek};
  const auto kivery = kiv::kivery_dir();
  std::unique_ptr<kiv::DirectoryLock> follower;
  if (args.follow) {
    follower = kiv::agent::follow_turn(*id, kivery);
    if (!follower) {
      write_out(stderr, "kiv inbox: another kiv inbox --follow already follows " + printable(*id) +
                            "'s inbox; each message goes to one reader, so this one does not start\n");
      return kExitFailure;
    }
  }
  auto outcome = args.follow ? kiv::agent::follow_inbox(*id, kivery, options, show)
                             : kiv::agent::read_inbox(*id, kivery, options, show);
  if (!outcome) {
    write_out(stderr, "kiv inbox: " + outcome.error().text() + "\n");
    return kExitFailure;
  }
  if (outcome->busy) {
    write_out(stderr, "kiv inbox: another reader of " + printable(*id) +
                          " has held the inbox for over two seconds; nothing shown, the messages stay pending "
                          "(try again)\n");
    return kExitFailure;
  }
  if (outcome->output_failed) {
    write_out(stderr, "kiv inbox: cannot write to standard output; the messages not written stay pending\n");
    return kExitFailure;
  }
  if (outcome->shown == 0) tell_none();
  // A follower ended by Ctrl+C (not by --limit) leaves the terminal's "^C"
  // on its own line, not in front of the next prompt.
  if (args.follow && (args.limit == 0 || outcome->shown < args.limit) && stderr_is_terminal()) {
    write_out(stderr, "\n");
  }
  return kExitOk;
}

}  // namespace

Command add_inbox_command(CLI::App& app) {
  auto args = std::make_shared<InboxArgs>();
  auto* inbox = app.add_subcommand("inbox", "Show an agent's pending messages and mark them delivered");
  inbox->footer(help_footer(
      "Each message is marked delivered only after it has been written out; a message that could not be "
      "written stays pending. With --json each message is one line: "
      "{\"id\":N,\"from\":\"...\",\"body\":\"...\",\"created_at\":N}",
      "the agent when ID is not given.",
      std::string("0 shown (also when none are pending: then \"no messages\" on standard error, without "
                  "--json), 1 no perch for the id, another --follow follows it, the spool cannot be read, another "
                  "reader kept its turn too "
                  "long or the output not written, ")
          .append(kUsageExit)));
  args->id_option = inbox->add_option("ID", args->id, "The agent whose inbox to read (default: $KIV)")->type_name("ID");
  inbox->add_flag("--peek", args->peek, "Show the messages without marking them delivered");
  inbox->add_flag("--follow", args->follow,
                  "Keep running and show messages as they arrive, until interrupted (SIGINT/SIGTERM); one follower per "
                  "agent");
  inbox->add_option("--limit", args->limit, "Show at most N messages, then stop (default: no limit)")
      ->type_name("N")
      ->check(whole_number(1, std::numeric_limits<std::int64_t>::max()));
  inbox->add_flag("--json", args->json, "Print one JSON object per message and line");
  return {inbox, "usage: kiv inbox [ID] [--peek] [--follow] [--limit N] [--json]", [args] { return run_inbox(*args); }};
}

}  // namespace kiv::cli
