// `kiv hook install` through the real tool: where it writes, the backup, the
// permissions and links it keeps, what it refuses and leaves untouched,
// --print, and a second run that changes nothing.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "support/kiv_tool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::test::EnvChanges;
using kiv::test::RunOptions;
using kiv::test::RunResult;

// Each test runs the tool as a separate process against a settings file below this test's home,
// then judges it by exit code, output and the files left on disk. The helpers read those files
// afresh on each call, so they can be compared before and after a run.
class HookInstallTest : public kiv::test::TempHomeTest {
 protected:
  // The tool in this test's HOME, with the tool's own directory on PATH
  // (as an installed kiv would be) unless `env` says otherwise.
  RunResult kiv(const std::vector<std::string>& args, EnvChanges env = {}) {
    // Without the tool's directory on PATH, install prints a warning, and the tests that expect an
    // empty error output would fail. A PATH given by the caller is left alone.
    if (!env.count("PATH")) env["PATH"] = fs::path(kiv::test::kiv_path()).parent_path().string() + ":/usr/bin:/bin";
    RunOptions options;
    options.env = kiv::test::tool_environment(home(), env);
    return run_kiv(args, options);
  }

  fs::path user_settings() const { return home() / ".claude" / "settings.json"; }

  // A file that can't be read gives a text that equals no settings, so a comparison fails with a
  // readable message. Parsing that text as JSON throws instead.
  static std::string read(const fs::path& path) { return kiv::read_file(path).value_or("<missing>"); }

  // The names in a directory, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // The order of directory_iterator is unspecified; sorting lets the result be compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The kiv hook commands in a settings file, event by event.
  static std::vector<std::string> kiv_commands(const std::string& text) {
    std::vector<std::string> out;
    // ordered_json keeps the events in the order of the file. The plain json type would sort them
    // by name, and the comparison with kAllCommands depends on order.
    const auto json = nlohmann::ordered_json::parse(text);
    for (const auto& [event, groups] : json.at("hooks").items()) {
      for (const auto& group : groups) {
        for (const auto& hook : group.at("hooks")) {
          // A hook without a command yields an empty string, which fails the prefix test below
          // instead of throwing.
          const auto command = hook.value("command", std::string());
          if (command.rfind("kiv hook ", 0) == 0) out.push_back(event + ": " + command);
        }
      }
    }
    return out;
  }
};

// In the order a fresh install writes them. Stop appears twice, for the hook that runs at the stop
// and for the background waiter; the worker test relies on the first of them being at index 3.
const std::vector<std::string> kAllCommands = {
    "SessionStart: kiv hook session-start", "UserPromptSubmit: kiv hook user-prompt-submit",
    "PostToolUse: kiv hook post-tool-use", "Stop: kiv hook stop", "Stop: kiv hook wait",
    "SessionEnd: kiv hook session-end"};

TEST_F(HookInstallTest, FirstInstallCreatesTheUserSettingsAndASecondChangesNothing) {
  const RunResult first = kiv({"hook", "install"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("added kiv's hooks for SessionStart, UserPromptSubmit, PostToolUse, Stop, Stop (the background "
                           "waiter), SessionEnd to " +
                           user_settings().string()),
            std::string::npos)
      << first.out;
  const std::string written = read(user_settings());
  EXPECT_EQ(kiv_commands(written), kAllCommands);
  // The waiter runs in the background and wakes the idle session.
  const auto waiter = nlohmann::ordered_json::parse(written).at("hooks").at("Stop").at(1).at("hooks").at(0);
  // Comparing the dumped text pins the order of the keys as well as their values. The waiter is
  // found at index 1 because it has a group of its own after the stop hook's.
  EXPECT_EQ(waiter.dump(),
            R"({"type":"command","command":"kiv hook wait","async":true,"asyncRewake":true,"timeout":3600})");
  EXPECT_EQ(names_in(user_settings().parent_path()), std::vector<std::string>{"settings.json"});  // no backup

  // --user names the same file as the default, so this run has to find its own hooks there. The
  // directory listing below would also show a backup made by a needless rewrite.
  const RunResult second = kiv({"hook", "install", "--user"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "kiv's hooks are already in " + user_settings().string() + "; nothing changed\n");
  EXPECT_EQ(read(user_settings()), written);
  EXPECT_EQ(names_in(user_settings().parent_path()), std::vector<std::string>{"settings.json"});
}

// Settings written by an install from before the waiter: the next install
// adds the waiter and nothing else; --print shows it first.
TEST_F(HookInstallTest, AnEarlierInstallGainsTheWaiterAndNothingElse) {
  nlohmann::ordered_json old;
  for (const auto& [event, command] : std::vector<std::pair<std::string, std::string>>{
           {"SessionStart", "session-start"},
           {"UserPromptSubmit", "user-prompt-submit"},
           {"PostToolUse", "post-tool-use"},
           {"Stop", "stop"},
           {"SessionEnd", "session-end"}}) {
    // Each event gets one group with one hook, such as {"hooks":[{"type":"command","command":"kiv
    // hook stop","timeout":30}]}. array() is spelled out because a braced list of one element can
    // otherwise be taken for that element itself.
    old["hooks"][event] = nlohmann::ordered_json::array(
        {{{"hooks", nlohmann::ordered_json::array({{{"type", "command"}, {"command", "kiv hook " + command},
                                                    {"timeout", 30}}})}}});
  }
  const std::string old_text = old.dump(2) + "\n";
  write(user_settings(), old_text);

  // Runs before the real install, while the file still lacks the waiter: the output must show all
  // six commands and the file must keep its five.
  const RunResult printed = kiv({"hook", "install", "--print"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(kiv_commands(printed.out), kAllCommands);
  EXPECT_EQ(read(user_settings()), old_text);

  const RunResult r = kiv({"hook", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("added kiv's hooks for Stop (the background waiter) to "), std::string::npos) << r.out;
  const std::string now = read(user_settings());
  EXPECT_EQ(kiv_commands(now), kAllCommands);
  auto expected = old;
  // The waiter is expected as a second Stop group behind the old one. The old entries keep their
  // time-out of 30, so an install that rewrote them would be noticed.
  expected["hooks"]["Stop"].push_back(
      {{"hooks", nlohmann::ordered_json::array({{{"type", "command"}, {"command", "kiv hook wait"}, {"async", true},
                                                  {"asyncRewake", true}, {"timeout", 3600}}})}});
  // Both sides are dumped the same way, so spacing doesn't matter but key order does.
  EXPECT_EQ(nlohmann::ordered_json::parse(now).dump(), expected.dump());
  EXPECT_EQ(read(fs::path(user_settings().string() + ".kiv-backup")), old_text);

  const RunResult again = kiv({"hook", "install"});
  EXPECT_EQ(again.out, "kiv's hooks are already in " + user_settings().string() + "; nothing changed\n");
  EXPECT_EQ(read(user_settings()), now);
}

// --worker: the Stop hook becomes `kiv hook stop --wait SECONDS` with a
// time-out 30 s longer; over a plain install only that entry changes (in
// place, its other keys kept); the same --worker again changes nothing, nor
// does a plain install; another --worker changes the wait. The output says
// how to raise print mode's cap of Stop blocks.
TEST_F(HookInstallTest, WorkerInstallMakesTheStopHookWaitAndSaysHowToRaiseTheCap) {
  // Reads the file again on each call and takes the first hook of the first Stop group, the one
  // --worker changes.
  auto stop_hook = [&]() {
    return nlohmann::ordered_json::parse(read(user_settings())).at("hooks").at("Stop").at(0).at("hooks").at(0).dump();
  };
  // Works on a copy and replaces only index 3. The waiter at index 4 stays in the expected list,
  // so a worker install keeps it too.
  auto commands_with = [](const std::string& stop) {
    auto commands = kAllCommands;
    commands[3] = "Stop: " + stop;
    return commands;
  };

  const RunResult fresh = kiv({"hook", "install", "--worker", "600"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_NE(fresh.out.find("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP=1000 claude -p"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("only 8 times"), std::string::npos) << fresh.out;
  EXPECT_EQ(kiv_commands(read(user_settings())), commands_with("kiv hook stop --wait 600"));
  // The time-out is the wait plus 30: 600 + 30 = 630.
  EXPECT_EQ(stop_hook(), R"({"type":"command","command":"kiv hook stop --wait 600","timeout":630})");

  // A plain install leaves a worker's Stop hook as it is, so without this removal the file would
  // keep the wait of 600 and the next steps would not start from a plain install.
  fs::remove(user_settings());
  ASSERT_EQ(kiv({"hook", "install"}).exit_code, 0);
  auto settings = nlohmann::ordered_json::parse(read(user_settings()));
  // A key the tool didn't write. It must survive the change to --worker 45, which shows that the
  // entry is edited in place and not replaced.
  settings["hooks"]["Stop"][0]["hooks"][0]["statusMessage"] = "kiv";
  write(user_settings(), settings.dump(2) + "\n");

  const RunResult printed = kiv({"hook", "install", "--worker", "45", "--print"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(kiv_commands(printed.out), commands_with("kiv hook stop --wait 45"));
  EXPECT_EQ(kiv_commands(read(user_settings())), kAllCommands);

  const RunResult changed = kiv({"hook", "install", "--worker", "45"});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  // Only Stop is named, since no other entry differs. The message says "added" for a changed entry
  // as well.
  EXPECT_NE(changed.out.find("added kiv's hooks for Stop to "), std::string::npos) << changed.out;
  EXPECT_EQ(kiv_commands(read(user_settings())), commands_with("kiv hook stop --wait 45"));
  EXPECT_EQ(stop_hook(), R"({"type":"command","command":"kiv hook stop --wait 45","timeout":75,"statusMessage":"kiv"})");

  const std::string worker_text = read(user_settings());
  // The plain install is the case to watch: it must accept the waiting Stop hook as its own and
  // not turn it back into `kiv hook stop`.
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"hook", "install", "--worker", "45"}, std::vector<std::string>{"hook", "install"}}) {
    const RunResult r = kiv(again);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;
    EXPECT_EQ(read(user_settings()), worker_text);
  }
  ASSERT_EQ(kiv({"hook", "install", "--worker", "90"}).exit_code, 0);
  EXPECT_EQ(kiv_commands(read(user_settings())), commands_with("kiv hook stop --wait 90"));

  // A wait of 0, one of 86401 seconds (a second over a day) and a word are all refused as bad
  // usage, with exit code 2; settings that can't be merged give 1.
  for (const char* bad : {"0", "86401", "soon"}) {
    EXPECT_EQ(kiv({"hook", "install", "--worker", bad}).exit_code, 2) << bad;
  }
}

TEST_F(HookInstallTest, ProjectInstallKeepsOtherSettingsPermissionsAndABackupOfTheOldFile) {
  const fs::path project = home() / "project";
  const fs::path settings = project / ".claude" / "settings.json";
  // The uneven spacing and the line break are part of the test: a backup made by parsing and
  // writing the JSON again would not match this text.
  const std::string old = "{\"model\": \"opus\",\n \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", "
                          "\"command\": \"say done\"}]}]}}\n";
  write(settings, old);
  // Owner read and write only. A file newly made by the install would normally get its permissions
  // from the umask, so they have to be carried over from the old one.
  fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const RunResult r = kiv({"hook", "install", "--project", project.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("the previous file is kept as " + settings.string() + ".kiv-backup"), std::string::npos)
      << r.out;
  EXPECT_EQ(read(fs::path(settings.string() + ".kiv-backup")), old);
  const auto json = nlohmann::ordered_json::parse(read(settings));
  EXPECT_EQ(json.at("model"), "opus");
  // The user's own hook keeps the first place in Stop; kiv's groups come after it.
  EXPECT_EQ(json.at("hooks").at("Stop").at(0).at("hooks").at(0).at("command"), "say done");
  // "say done" lacks the "kiv hook " prefix and isn't counted, so 6 means that all of kiv's
  // commands were added beside it.
  EXPECT_EQ(kiv_commands(read(settings)).size(), 6u);
  EXPECT_EQ(fs::status(settings).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(settings.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.kiv-backup"}));
  EXPECT_FALSE(fs::exists(user_settings()));
}

TEST_F(HookInstallTest, SettingsThatCannotBeMergedAreRefusedAndLeftUntouched) {
  // Valid JSON nested 100,000 levels deep, with a key after the deep value:
  // parsing that ran the stack out.
  const std::size_t depth = 100000;
  const std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":1}\n";
  // One text for each kind of refusal: JSON that breaks off, a top level that isn't an object,
  // "hooks" holding an array where an object is needed, and the deep nesting.
  for (const std::string& old : {std::string("{\"model\": \"opus\","), std::string("[1, 2]"),
                                std::string("{\"hooks\": [\"x\"]}"), deep}) {
    // Cut short because the deep text is over 200,000 characters long.
    SCOPED_TRACE(old.substr(0, 40));
    write(user_settings(), old);
    const RunResult r = kiv({"hook", "install"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kiv: " + user_settings().string() + ": the settings", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("the file was left as it was\n"), std::string::npos) << r.err;
    EXPECT_EQ(read(user_settings()), old);
    // Neither a backup nor a temporary file may remain after a refusal.
    EXPECT_EQ(names_in(user_settings().parent_path()), std::vector<std::string>{"settings.json"});
  }
}

// Only nesting counts, not brackets inside a string.
TEST_F(HookInstallTest, BracketsInsideStringsAreNotNesting) {
  const std::string brackets(100000, '[');
  // In the file the note ends in an escaped quote and a brace. The quote doesn't close the string,
  // so the brace is still text; a nesting check that overlooked the escape would lose track of
  // where the string ends.
  const std::string old = "{\"note\": \"" + brackets + "\\\"{\", \"model\": \"opus\"}\n";
  write(user_settings(), old);
  const RunResult r = kiv({"hook", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto json = nlohmann::ordered_json::parse(read(user_settings()));
  EXPECT_EQ(json.at("note"), brackets + "\"{");
  EXPECT_EQ(json.at("model"), "opus");
  EXPECT_EQ(kiv_commands(read(user_settings())), kAllCommands);
}

TEST_F(HookInstallTest, PrintShowsTheMergedSettingsAndWritesNothing) {
  const RunResult none = kiv({"hook", "install", "--print"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(kiv_commands(none.out), kAllCommands);
  // Not even the directory for the settings may be made.
  EXPECT_FALSE(fs::exists(home() / ".claude"));

  write(user_settings(), "{\"model\":\"opus\"}");
  const RunResult some = kiv({"hook", "install", "--print"});
  EXPECT_EQ(some.exit_code, 0) << some.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(some.out).at("model"), "opus");
  EXPECT_EQ(kiv_commands(some.out), kAllCommands);
  // The text has no spaces and no final line feed, so even a rewrite with the same meaning would
  // be seen.
  EXPECT_EQ(read(user_settings()), "{\"model\":\"opus\"}");

  write(user_settings(), "{");
  const RunResult bad = kiv({"hook", "install", "--print"});
  EXPECT_EQ(bad.exit_code, 1);
  // Nothing goes to standard output on failure, so a caller who redirects it doesn't mistake an
  // error for settings.
  EXPECT_EQ(bad.out, "");
}

TEST_F(HookInstallTest, ALinkedSettingsFileStaysALink) {
  const fs::path dotfiles = home() / "dotfiles" / "claude-settings.json";
  write(dotfiles, "{}");
  fs::create_directories(user_settings().parent_path());
  fs::create_symlink(dotfiles, user_settings());

  const RunResult r = kiv({"hook", "install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Renaming a new file over this path would replace the link by a regular file. The write has to
  // go to the file it leads to, and the backup is expected beside that file, not beside the link.
  EXPECT_TRUE(fs::is_symlink(user_settings()));
  EXPECT_EQ(kiv_commands(read(dotfiles)), kAllCommands);
  EXPECT_EQ(read(fs::path(dotfiles.string() + ".kiv-backup")), "{}");
}

// A link to a settings file that is not there yet (kept with the user's
// other dotfiles, say): the file is made where the link leads, and the link
// stays. Relative links count from the link's own directory, also in a chain.
TEST_F(HookInstallTest, ALinkToASettingsFileNotYetMadeStaysALink) {
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // (link, where it leads), made in this order
  };
  const fs::path claude = user_settings().parent_path();
  // Neither the file nor the two directories above it exist when the tool runs, so the install has
  // to make them all.
  const fs::path target = home() / "dotfiles" / "claude" / "settings.json";
  // The relative link leads from .claude up to the home directory and down into dotfiles; counted
  // from the working directory it would end elsewhere. In the chain, settings.json leads to
  // settings.link.json, which leads to the target.
  const std::vector<Case> cases = {
      {"absolute", {{user_settings(), target}}},
      {"relative", {{user_settings(), "../dotfiles/claude/settings.json"}}},
      {"chain", {{user_settings(), "settings.link.json"}, {claude / "settings.link.json", target}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing; hooks left at the target by the case before would make the
    // install report that nothing changed.
    fs::remove_all(claude);
    fs::remove_all(home() / "dotfiles");
    fs::create_directories(claude);
    // create_symlink takes the destination first and the link second, the reverse of the pair. The
    // destination need not exist yet.
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);

    const RunResult r = kiv({"hook", "install"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The message names the file at the end of the links, not the link the tool started from.
    EXPECT_NE(r.out.find(" to " + target.string() + "\n"), std::string::npos) << r.out;
    for (const auto& [link, to] : c.links) {
      std::error_code ec;
      // If the link had become a regular file, the error_code form returns an empty path instead
      // of throwing, and the expectation fails with its own message.
      EXPECT_EQ(fs::read_symlink(link, ec), to) << link << " is no longer a link";
    }
    EXPECT_EQ(kiv_commands(read(target)), kAllCommands);
    EXPECT_EQ(kiv_commands(read(user_settings())), kAllCommands);
  }
}

TEST_F(HookInstallTest, BadArgumentsAndAMissingKivOnPathAreReported) {
  const RunResult missing = kiv({"hook", "install", "--project", (home() / "nowhere").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "kiv: no such directory: " + (home() / "nowhere").string() + "\n");

  // Both options are valid alone; together they name two targets, which is a usage error (2),
  // unlike the missing directory above (1).
  const RunResult both = kiv({"hook", "install", "--project", home().string(), "--user"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.out, "");

  // A mistyped option is refused, not passed over: installing into the
  // user's settings instead of the project's would be the wrong file.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hook", "install", "--projct", home().string()},
                                             {"hook", "install", "--bogus"},
                                             {"hook", "install", "extra"}}) {
    SCOPED_TRACE(args[2]);
    const RunResult typo = kiv(args);
    EXPECT_EQ(typo.exit_code, 2);
    EXPECT_EQ(typo.out, "");
    // Holds only because no run before this one in the test succeeds; the install that does write
    // comes last.
    EXPECT_FALSE(fs::exists(user_settings()));
  }

  // A PATH of its own keeps the fixture from adding the tool's directory. The missing program is
  // only a warning: the exit code is 0 and the hooks are written all the same.
  const RunResult no_path = kiv({"hook", "install"}, {{"PATH", "/nonexistent"}});
  EXPECT_EQ(no_path.exit_code, 0);
  EXPECT_EQ(no_path.err, "kiv: warning: no kiv program on PATH; Claude Code runs the hooks as 'kiv hook ...'\n");
  EXPECT_EQ(kiv_commands(read(user_settings())), kAllCommands);
}

}  // namespace

#else  // _WIN32

// The fixture of this name isn't compiled on Windows, so a plain TEST can use it. The skip keeps
// the suite visible in the results there.
TEST(HookInstallTest, RunsOnPosixOnly) { GTEST_SKIP() << "the tool is driven through posix_spawn"; }

#endif
