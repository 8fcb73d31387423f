#!/usr/bin/env python3
"""A scripted stand-in for the Anthropic Messages API, on loopback, for tests
that drive the real Claude Code CLI.

    model_server.py --script SCRIPT.json --log LOG.jsonl --port-file PORT

It listens on 127.0.0.1 at a port the system chooses and writes that port
(a decimal number and a line feed, atomically) to --port-file once it
accepts connections. Every request is logged to --log as one JSON line
{"seq", "time", "method", "path", "body"} (body: the parsed JSON, or the
text when it is not JSON), written and flushed as soon as the request's
body has been read: `time` (time.time()) is when the request arrived whole.

POST /v1/messages answers from the script, read again at every request (a
test may rewrite it between steps):

    {"rules": [{"when": TEXT, "times": N, "hold_until": PATH,
                "reply": [BLOCK, ...]}, ...],
     "default": [BLOCK, ...]}

A rule applies when TEXT occurs in the JSON text of the request's newest
messages, those after the last assistant message (so a rule can answer a
prompt, a tool result or a hook's text) and
it has been used fewer than N times (no "times": any number). The first
rule that applies gives the reply; none: "default" (a short text when
missing). A rule with "hold_until" waits (at most 60 s) until that file
exists before it answers: a test holds the model mid-turn that way. BLOCK is
{"type": "text", "text": ...} or {"type": "tool_use", "name": ...,
"input": {...}}; a reply with a tool_use ends with stop_reason "tool_use",
else "end_turn". Rules count their uses by their index in "rules";
rewriting the script with other rules starts the counts again.

A streaming request ("stream": true) is answered with the Messages API's
Server-Sent Events in their real order: message_start, then per content
block content_block_start, ping (after the first), content_block_delta...,
content_block_stop, then message_delta and message_stop. A request that
does not stream gets the whole message as JSON. POST
/v1/messages/count_tokens answers a token count; anything else 404.

Python standard library only.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time

LOCK = threading.Lock()
STATE = {"seq": 0, "uses": {}, "script_key": None, "ids": 0}


def read_script(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
        return raw, json.loads(raw or b"{}")
    except (OSError, ValueError):
        return b"", {}


def next_id(prefix):
    with LOCK:
        STATE["ids"] += 1
        return "%s_%08d" % (prefix, STATE["ids"])


def newest(messages):
    """The messages after the model's last answer: what is new to it (the
    prompt or tool results, and the reminders and hook texts beside them)."""
    start = 0
    for i, message in enumerate(messages):
        if isinstance(message, dict) and message.get("role") == "assistant":
            start = i + 1
    return messages[start:]


def choose_reply(args, body):
    raw, script = read_script(args.script)
    messages = body.get("messages") if isinstance(body, dict) else None
    last = json.dumps(newest(messages or []), ensure_ascii=False)
    chosen = None
    with LOCK:
        if raw != STATE["script_key"]:
            STATE["script_key"] = raw
            STATE["uses"] = {}
        for index, rule in enumerate(script.get("rules", [])):
            if rule.get("when", "") not in last:
                continue
            used = STATE["uses"].get(index, 0)
            if "times" in rule and used >= rule["times"]:
                continue
            STATE["uses"][index] = used + 1
            chosen = rule
            break
    if chosen is None:
        return script.get("default") or [{"type": "text", "text": "Done."}], None
    return chosen.get("reply") or [{"type": "text", "text": "Done."}], chosen.get("hold_until")


def content_blocks(reply):
    blocks = []
    for block in reply:
        if block.get("type") == "tool_use":
            blocks.append({"type": "tool_use", "id": next_id("toolu"), "name": block["name"],
                           "input": block.get("input", {})})
        else:
            blocks.append({"type": "text", "text": block.get("text", "")})
    return blocks


def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


def stream_events(model, blocks, stop_reason):
    message = {"id": next_id("msg"), "type": "message", "role": "assistant", "model": model, "content": [],
               "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 25, "output_tokens": 1, "cache_creation_input_tokens": 0,
                         "cache_read_input_tokens": 0}}
    yield sse("message_start", {"type": "message_start", "message": message})
    for index, block in enumerate(blocks):
        if block["type"] == "tool_use":
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
        else:
            start = {"type": "text", "text": ""}
        yield sse("content_block_start", {"type": "content_block_start", "index": index, "content_block": start})
        if index == 0:
            yield sse("ping", {"type": "ping"})
        if block["type"] == "tool_use":
            text = json.dumps(block["input"])
            half = len(text) // 2
            for part in (text[:half], text[half:]):
                yield sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                  "delta": {"type": "input_json_delta", "partial_json": part}})
        else:
            words = block["text"].split(" ")
            for i, word in enumerate(words):
                piece = word if i == len(words) - 1 else word + " "
                yield sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                  "delta": {"type": "text_delta", "text": piece}})
        yield sse("content_block_stop", {"type": "content_block_stop", "index": index})
    yield sse("message_delta", {"type": "message_delta",
                                "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                "usage": {"output_tokens": 12}})
    yield sse("message_stop", {"type": "message_stop"})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "model-server/1"

    def log_message(self, *_):
        pass

    def record(self, body_bytes):
        try:
            body = json.loads(body_bytes) if body_bytes else None
        except ValueError:
            body = body_bytes.decode("utf-8", "replace")
        with LOCK:
            STATE["seq"] += 1
            line = json.dumps({"seq": STATE["seq"], "time": time.time(), "method": self.command,
                               "path": self.path, "body": body}, ensure_ascii=False)
            with open(self.server.args.log, "a", encoding="utf-8") as f:
                f.write(line + "\n")
                f.flush()
        return body

    def send_json(self, status, payload):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("request-id", next_id("req"))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(b"")
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})

    def do_HEAD(self):
        self.record(b"")
        self.send_response(200)
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.record(self.rfile.read(length) if length else b"")
        path = self.path.split("?", 1)[0]
        if path == "/v1/messages/count_tokens":
            self.send_json(200, {"input_tokens": 25})
            return
        if path != "/v1/messages":
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})
            return
        reply, hold = choose_reply(self.server.args, body if isinstance(body, dict) else {})
        if hold:
            deadline = time.time() + 60
            while not os.path.exists(hold) and time.time() < deadline:
                time.sleep(0.02)
        blocks = content_blocks(reply)
        stop_reason = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
        model = body.get("model", "claude") if isinstance(body, dict) else "claude"
        if isinstance(body, dict) and body.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("request-id", next_id("req"))
            self.end_headers()
            try:
                for chunk in stream_events(model, blocks, stop_reason):
                    self.wfile.write(chunk)
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.send_json(200, {"id": next_id("msg"), "type": "message", "role": "assistant", "model": model,
                             "content": blocks, "stop_reason": stop_reason, "stop_sequence": None,
                             "usage": {"input_tokens": 25, "output_tokens": 12}})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.args = args
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
