"""Running the real Claude Code CLI against the scripted model server
(model_server.py), with kiv's hooks and MCP server, for tests and benchmarks.

Everything runs in a network namespace that has only loopback
(enter_network_namespace(): the calling program re-executes itself under
`unshare -n`), so nothing the CLI does can leave the machine. One model
server serves a whole program (ModelServer); each test makes a Session: a
temporary HOME with a project directory whose settings hold kiv's hooks,
Claude Code's state file seeded so that the interactive UI starts without
its sign-in and trust questions, and the MCP server configured.

Python standard library only.
"""
import fcntl
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
API_KEY = "sk-ant-api03-kiv-test-0123456789abcdefghijklmnopqrstuvwxyz"
SKIP_STATUS = 77


class Unavailable(Exception):
    """The CLI or the namespace cannot be had here: the caller skips."""


def skip_or_fail(reason):
    """Ends the program: skipped (status 77, which ctest reports as a skip),
    or failed when KIV_REQUIRE_CLAUDE=1 says that the tests must run."""
    if os.environ.get("KIV_REQUIRE_CLAUDE") == "1":
        print("FAIL: %s (KIV_REQUIRE_CLAUDE=1: these tests must run)" % reason, flush=True)
        sys.exit(1)
    print("SKIP: %s" % reason, flush=True)
    sys.exit(SKIP_STATUS)


def bring_loopback_up():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | IFF_UP, b""))


def enter_network_namespace():
    """Re-executes this program in a new network namespace with loopback
    up (`unshare -n` as root, else `unshare -rn` in a user namespace); in
    the namespace, brings loopback up and returns. Ends the program (skip or
    fail) when no namespace can be made."""
    if os.environ.get("KIV_TEST_NETNS") == "1":
        bring_loopback_up()
        return
    env = dict(os.environ, KIV_TEST_NETNS="1")
    unshare = shutil.which("unshare")
    if unshare:
        for flags in (["-n"], ["-rn"]):
            probe = subprocess.run([unshare] + flags + ["true"], capture_output=True)
            if probe.returncode == 0:
                sys.stdout.flush()
                os.execve(unshare, [unshare] + flags + [sys.executable] + sys.argv, env)
    skip_or_fail("cannot make a network namespace with only loopback (unshare -n needs root or user namespaces)")


def find_claude(version):
    """The claude program of `version`: $KIV_CLAUDE, else the cache that
    scripts/install-deps installs into. Raises Unavailable."""
    path = os.environ.get("KIV_CLAUDE")
    if not path:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        path = os.path.join(cache, "kiv", "claude-code", version, "node_modules", ".bin", "claude")
    if not os.access(path, os.X_OK):
        raise Unavailable("Claude Code %s is not installed at %s (scripts/install-deps installs it)" % (version, path))
    try:
        out = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Unavailable("Claude Code at %s does not run: %s" % (path, e))
    if not out.startswith(version):
        raise Unavailable("%s is Claude Code %r, not %s" % (path, out.strip(), version))
    return path


def wait_until(predicate, timeout, step=0.02):
    """Polls `predicate` until it returns a true value (returned) or
    `timeout` seconds pass (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def newest_messages(body):
    """The request's messages after the model's last answer, as JSON text:
    what is new to the model in that request."""
    messages = body.get("messages", []) if isinstance(body, dict) else []
    start = 0
    for i, message in enumerate(messages):
        if isinstance(message, dict) and message.get("role") == "assistant":
            start = i + 1
    return json.dumps(messages[start:], ensure_ascii=False)


class ModelServer:
    """model_server.py in a directory of its own; `script` sets its rules."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kiv-model-")
        self.script_path = os.path.join(self.dir, "script.json")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        port_file = os.path.join(self.dir, "port")
        self.script({"rules": []})
        open(self.log_path, "w").close()
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "model_server.py"), "--script", self.script_path,
             "--log", self.log_path, "--port-file", port_file])
        if not wait_until(lambda: os.path.exists(port_file), 10):
            self.close()
            raise RuntimeError("the model server did not start")
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "http://127.0.0.1:%d" % self.port

    def script(self, script):
        tmp = self.script_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, self.script_path)

    def requests(self, after=0):
        """The logged requests to /v1/messages with seq > `after`."""
        out = []
        with open(self.log_path, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                entry = json.loads(line)
                if entry["seq"] > after and entry["path"].split("?")[0] == "/v1/messages":
                    out.append(entry)
        return out

    def last_seq(self):
        with open(self.log_path, encoding="utf-8") as f:
            lines = [line for line in f if line.endswith("\n")]
        return json.loads(lines[-1])["seq"] if lines else 0

    def carrying(self, text, after=0):
        """The requests whose newest messages hold `text`."""
        return [r for r in self.requests(after) if text in newest_messages(r["body"])]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """A temporary HOME and project for agent `agent` (its $KIV): kiv's hooks
    installed in the project (`worker`: kiv hook install --worker SECONDS),
    the MCP server configured, Claude Code's state seeded."""

    def __init__(self, kiv, claude, server, agent="bob", worker=None):
        self.kiv_path, self.claude, self.server, self.agent = kiv, claude, server, agent
        self.dir = tempfile.mkdtemp(prefix="kiv-claude-")
        self.home = os.path.join(self.dir, "home")
        self.project = os.path.join(self.dir, "project")
        os.makedirs(self.home)
        os.makedirs(self.project)
        self.path = os.path.dirname(os.path.abspath(kiv)) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        self.tmux_socket = None
        with open(os.path.join(self.home, ".claude.json"), "w") as f:
            json.dump({"hasCompletedOnboarding": True,
                       "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
                       "projects": {self.project: {"hasTrustDialogAccepted": True}}}, f)
        self.mcp_config = os.path.join(self.dir, "mcp.json")
        with open(self.mcp_config, "w") as f:
            json.dump({"mcpServers": {"kiv": {"command": "kiv", "args": ["mcp"]}}}, f)
        install = ["hook", "install", "--project", self.project]
        if worker:
            install += ["--worker", str(worker)]
        self.kiv(install)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KIV", "ANTHROPIC_", "CLAUDE"))}
        env.update(HOME=self.home, PATH=self.path, KIV=self.agent, ANTHROPIC_BASE_URL=self.server.url,
                   ANTHROPIC_API_KEY=API_KEY, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1", DISABLE_TELEMETRY="1",
                   DISABLE_AUTOUPDATER="1", DISABLE_ERROR_REPORTING="1",
                   CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL="1", ENABLE_TOOL_SEARCH="false")
        env.update(extra)
        return env

    def kiv(self, args, agent=None, check=True):
        env = self.env()
        if agent is None:
            env.pop("KIV", None)
        else:
            env["KIV"] = agent
        r = subprocess.run([self.kiv_path] + args, env=env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError("kiv %s: exit %d: %s" % (" ".join(args), r.returncode, r.stderr))
        return r

    def make_agent(self, agent):
        """Creates `agent`'s perch, closed: messages to it are stored."""
        self.kiv(["perch", "open", agent, "--pid", str(os.getpid())])
        self.kiv(["perch", "close", agent])

    def send(self, target, text, sender="alice"):
        self.kiv(["send", "--from", sender, target, text])

    def perch(self, agent=None):
        return os.path.join(self.home, ".claude", "vantle", "kivery", agent or self.agent)

    def is_open(self, agent=None):
        return os.path.exists(os.path.join(self.perch(agent), "ready"))

    def messages(self, agent=None):
        """(sender, body, delivered) of each stored message, oldest first."""
        db = os.path.join(self.perch(agent), "spool.db")
        if not os.path.exists(db):
            return []
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as conn:
            return [(s, b, int(d)) for s, b, d in
                    conn.execute("SELECT from_id, body, delivered FROM messages ORDER BY id")]

    def delivered(self, body, agent=None):
        return [d for _, b, d in self.messages(agent) if b == body]

    def claude_args(self, allowed_tools=()):
        args = [self.claude, "--mcp-config", self.mcp_config]
        if allowed_tools:
            args += ["--allowedTools", ",".join(allowed_tools)]
        return args

    def print_mode(self, prompt, allowed_tools=(), env=None):
        """Starts `claude -p PROMPT` in the project; returns the process."""
        return subprocess.Popen(self.claude_args(allowed_tools) + ["-p", prompt], cwd=self.project,
                                env=self.env(**(env or {})), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    # The interactive UI, in a tmux server of the session's own.

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.tmux_socket] + list(args), capture_output=True, text=True,
                              timeout=10, check=check)

    def start_interactive(self):
        """Starts the interactive UI in tmux and waits (bounded) until its
        SessionStart hook has opened the perch and its prompt is drawn."""
        self.tmux_socket = os.path.join(self.dir, "tmux.sock")
        launch = os.path.join(self.dir, "launch.sh")
        with open(launch, "w") as f:
            f.write("cd %s || exit 1\n" % sh_quote(self.project))
            for key, value in sorted(self.env(TERM="xterm-256color").items()):
                if key.isidentifier():
                    f.write("export %s=%s\n" % (key, sh_quote(value)))
            f.write("exec %s\n" % " ".join(sh_quote(a) for a in self.claude_args()))
        self.tmux("new-session", "-d", "-s", "claude", "-x", "160", "-y", "40", "sh " + sh_quote(launch))
        if not wait_until(self.is_open, 30):
            raise AssertionError("the interactive session did not open its perch:\n" + self.screen())
        if not wait_until(lambda: "\u276f" in self.screen(), 30):
            raise AssertionError("the interactive session shows no prompt:\n" + self.screen())

    def screen(self):
        if not self.tmux_socket:
            return ""
        return self.tmux("capture-pane", "-p", "-t", "claude", check=False).stdout

    def type_prompt(self, text):
        self.tmux("send-keys", "-t", "claude", "-l", text)
        time.sleep(0.2)
        self.tmux("send-keys", "-t", "claude", "Enter")

    def waiter_pid(self):
        """The process id `.waiter` names while that process runs; else None."""
        try:
            with open(os.path.join(self.perch(), ".waiter")) as f:
                pid = int(f.read())
        except (OSError, ValueError):
            return None
        return pid if os.path.exists("/proc/%d" % pid) else None

    def close(self):
        if self.tmux_socket:
            # The pane's process is the CLI (its launcher execs it): wait
            # (bounded) for it to end before its files are removed.
            panes = self.tmux("list-panes", "-a", "-F", "#{pane_pid}", check=False).stdout.split()
            self.tmux("kill-server", check=False)
            self.tmux_socket = None
            for pid in panes:
                wait_until(lambda: not os.path.exists("/proc/%s" % pid), 10)
        # What the CLI left running as it ended (its MCP server's log, a
        # waiter ending) may still write here for a moment.
        for _ in range(50):
            shutil.rmtree(self.dir, ignore_errors=True)
            if not os.path.exists(self.dir):
                break
            time.sleep(0.1)


def sh_quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"
