#!/usr/bin/env python3
"""kiv inside the real Claude Code CLI (the pinned version that
scripts/install-deps installs), against a scripted model server on loopback,
in a network namespace with only loopback: what the model is given, and what
kiv marks, stores and closes.

    claude_real_test.py --kiv PATH/TO/kiv --claude-version VERSION [unittest args]

Skips (status 77) with one line saying why when the CLI is not installed or
no network namespace can be made; with KIV_REQUIRE_CLAUDE=1 (scripts/test)
that is a failure instead. Every wait is bounded.
"""
import argparse
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import claude_harness as harness  # noqa: E402

KIV = None
CLAUDE = None
SERVER = None
RUN_LIMIT = 60  # seconds any one CLI run may take


def setUpModule():
    global SERVER
    SERVER = harness.ModelServer()


def tearDownModule():
    if SERVER:
        SERVER.close()


class ClaudeTest(unittest.TestCase):
    worker = None

    def setUp(self):
        SERVER.script({"rules": [], "default": [{"type": "text", "text": "Noted."}]})
        self.start = SERVER.last_seq()
        self.session = harness.Session(KIV, CLAUDE, SERVER, worker=self.worker)
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.session.close()

    def run_print(self, prompt, allowed_tools=(), env=None):
        p = self.session.print_mode(prompt, allowed_tools, env)
        self.processes.append(p)
        return p

    def finish(self, process, limit=RUN_LIMIT):
        try:
            out, err = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            self.fail("claude did not end within %d s: %s %s" % (limit, out, err))
        return process.returncode, out, err

    def carrying(self, text):
        return SERVER.carrying(text, self.start)

    def await_request(self, text, limit=30):
        found = harness.wait_until(lambda: self.carrying(text), limit)
        self.assertTrue(found, "no request to the model carried %r within %d s; screen:\n%s"
                        % (text, limit, self.session.screen()))
        return found[0]


class PrintModeTest(ClaudeTest):
    def test_a_message_waiting_at_the_first_prompt_reaches_the_model_once_is_marked_and_the_end_closes_the_perch(self):
        s = self.session
        s.make_agent("bob")
        s.send("bob", "the build on main is green")
        status, out, err = self.finish(self.run_print("first prompt"))
        self.assertEqual(status, 0, err)
        self.assertEqual(out.strip(), "Noted.")
        carrying = self.carrying("the build on main is green")
        self.assertEqual(len(carrying), 1, "requests that carried the message: %d" % len(carrying))
        self.assertIn("first prompt", harness.newest_messages(carrying[0]["body"]))
        self.assertIn('kiv: 1 message for you (agent \\"bob\\")', harness.newest_messages(carrying[0]["body"]))
        self.assertEqual(s.delivered("the build on main is green"), [1])
        self.assertFalse(s.is_open(), "SessionEnd left the perch open")

    def test_the_models_send_call_stores_the_message_for_its_target(self):
        s = self.session
        s.make_agent("alice")
        SERVER.script({"rules": [
            {"when": "tell alice", "times": 1,
             "reply": [{"type": "tool_use", "name": "mcp__kiv__send",
                        "input": {"target": "alice", "message": "hello alice, from bob's model"}}]},
            {"when": "tool_result", "reply": [{"type": "text", "text": "Sent."}]}]})
        status, out, err = self.finish(self.run_print("tell alice", ["mcp__kiv__send"]))
        self.assertEqual(status, 0, err)
        self.assertEqual(s.messages("alice"), [("bob", "hello alice, from bob's model", 0)])
        result = self.carrying("tool_result")
        self.assertEqual(len(result), 1)
        self.assertIn("alice", harness.newest_messages(result[0]["body"]))
        self.assertNotIn('"is_error": true', harness.newest_messages(result[0]["body"]))

    def test_a_message_arriving_mid_turn_comes_with_the_next_tool_result(self):
        s = self.session
        release = os.path.join(s.dir, "release")
        SERVER.script({"rules": [
            {"when": "long task", "times": 1, "hold_until": release,
             "reply": [{"type": "tool_use", "name": "mcp__kiv__whoami", "input": {}}]},
            {"when": "tool_result", "reply": [{"type": "text", "text": "Finished."}]}]})
        p = self.run_print("long task", ["mcp__kiv__whoami"])
        self.await_request("long task")
        # The model is thinking (its answer held); the prompt's hooks have run.
        s.send("bob", "arrived mid-turn")
        open(release, "w").close()
        status, _, err = self.finish(p)
        self.assertEqual(status, 0, err)
        carrying = self.carrying("arrived mid-turn")
        self.assertEqual(len(carrying), 1, "requests that carried the message: %d" % len(carrying))
        self.assertIn("tool_result", harness.newest_messages(carrying[0]["body"]))
        self.assertEqual(s.delivered("arrived mid-turn"), [1])

    def test_a_nested_print_session_leaves_the_agents_perch_and_messages_alone(self):
        s = self.session
        # bob's session is this test's process: the CLI runs inside it, as a
        # `claude -p` that bob's shell tool started would.
        s.kiv(["perch", "open", "bob", "--pid", str(os.getpid())])
        s.send("bob", "for the outer session")
        status, _, err = self.finish(self.run_print("inner prompt"))
        self.assertEqual(status, 0, err)
        self.assertTrue(self.carrying("inner prompt"))
        self.assertEqual(self.carrying("for the outer session"), [])
        self.assertEqual(s.delivered("for the outer session"), [0])
        self.assertTrue(s.is_open(), "the nested session closed bob's perch")


class InteractiveTest(ClaudeTest):
    def test_session_start_marks_nothing_and_an_idle_session_is_woken_by_kiv_send(self):
        s = self.session
        s.make_agent("bob")
        s.send("bob", "waiting before the start")
        s.start_interactive()
        # SessionStart ran (the perch is open) and the UI waits for its first
        # prompt: the message is neither shown nor marked.
        time.sleep(1.0)
        self.assertEqual(self.carrying("waiting before the start"), [])
        self.assertEqual(s.delivered("waiting before the start"), [0])

        s.type_prompt("first task")
        first = self.await_request("waiting before the start")
        self.assertIn("first task", harness.newest_messages(first["body"]))
        # The turn ends; the waiter runs in the background.
        self.assertTrue(harness.wait_until(s.waiter_pid, 30), "no waiter after the first turn:\n" + s.screen())
        self.assertEqual(s.delivered("waiting before the start"), [1])

        s.send("bob", "wake up: the review is done")
        sent = time.time()
        woke = self.await_request("wake up: the review is done")
        print("\n(wake-up: the model's request came %.0f ms after kiv send returned)" % ((woke["time"] - sent) * 1000),
              file=sys.stderr)
        self.assertIn("Stop hook", harness.newest_messages(woke["body"]))
        self.assertEqual(len(self.carrying("wake up: the review is done")), 1)
        self.assertTrue(harness.wait_until(lambda: s.delivered("wake up: the review is done") == [1], 10))


    def test_at_the_limit_of_wakes_in_a_row_the_message_waits_unmarked_for_the_next_typed_prompt(self):
        # Claude Code holds the 9th wake in a row by background hooks: the
        # waiter steps aside instead, leaving the message pending, and the
        # next prompt a person types shows it and starts the count again.
        s = self.session
        s.make_agent("bob")
        s.start_interactive()
        s.type_prompt("first task")
        self.await_request("first task")
        for i in range(1, 9):
            self.assertTrue(harness.wait_until(s.waiter_pid, 30), "no waiter before wake %d:\n%s" % (i, s.screen()))
            s.send("bob", "ping %d" % i)
            self.await_request("ping %d" % i, 20)
        self.assertTrue(harness.wait_until(lambda: s.delivered("ping 8") == [1], 10))
        # The 9th waiter stepped aside at once: nothing waits, nothing wakes.
        time.sleep(1.0)
        self.assertIsNone(s.waiter_pid())
        s.send("bob", "ping 9")
        time.sleep(1.0)
        self.assertEqual(self.carrying("ping 9"), [])
        self.assertEqual(s.delivered("ping 9"), [0])
        s.type_prompt("a person types")
        shown = self.await_request("ping 9")
        self.assertIn("a person types", harness.newest_messages(shown["body"]))
        self.assertEqual(s.delivered("ping 9"), [1])
        # The count started again: the next message wakes the session.
        self.assertTrue(harness.wait_until(s.waiter_pid, 30), "no waiter after the typed prompt:\n" + s.screen())
        s.send("bob", "ping 10")
        self.await_request("ping 10", 20)


class WorkerTest(ClaudeTest):
    worker = 3

    def test_a_worker_handles_three_messages_sent_one_by_one_then_stops_at_its_time_limit(self):
        s = self.session
        p = self.run_print("start working")
        self.await_request("start working")
        last = None
        for i in (1, 2, 3):
            s.send("bob", "job %d" % i)
            last = self.await_request("job %d" % i)
        status, _, err = self.finish(p)
        ended = time.time()
        self.assertEqual(status, 0, err)
        # The last turn ended at once; then the hook waited its 3 s.
        self.assertGreaterEqual(ended - last["time"], 2.5)
        self.assertLess(ended - last["time"], 15)
        for i in (1, 2, 3):
            self.assertEqual(len(self.carrying("job %d" % i)), 1, "job %d" % i)
            self.assertEqual(s.delivered("job %d" % i), [1], "job %d" % i)
        self.assertFalse(s.is_open())

    def test_a_worker_at_the_cap_of_stop_blocks_leaves_the_next_message_pending(self):
        s = self.session
        p = self.run_print("start working", env={"CLAUDE_CODE_STOP_HOOK_BLOCK_CAP": "2"})
        self.await_request("start working")
        for i in (1, 2):
            s.send("bob", "job %d" % i)
            self.await_request("job %d" % i)
        s.send("bob", "job 3")
        status, _, err = self.finish(p, 15)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.carrying("job 3"), [])
        self.assertEqual(s.delivered("job 3"), [0])
        self.assertEqual([s.delivered("job %d" % i) for i in (1, 2)], [[1], [1]])


def main():
    global KIV, CLAUDE
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiv", required=True)
    parser.add_argument("--claude-version", required=True)
    args, rest = parser.parse_known_args()
    KIV = os.path.abspath(args.kiv)
    try:
        CLAUDE = harness.find_claude(args.claude_version)
    except harness.Unavailable as e:
        harness.skip_or_fail(str(e))
    harness.enter_network_namespace()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
