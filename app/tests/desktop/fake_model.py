"""An OpenAI-compatible model server on loopback, for the desktop cases: GET
/v1/models lists one model; each POST /v1/chat/completions is recorded and
answered by the next scripted answer as a server-sent-event stream in the real
wire format (`data:` lines of `choices[0].delta` content or tool calls, a usage
chunk, then `data: [DONE]`), sent with chunked transfer encoding as a real
server does. An answer may hold part-way, sending keep-alive comments, until the
test releases it or the client hangs up."""

import http.server
import json
import threading
import time

MODEL = "lab-model"


def text(*parts, pause=0.0):
    """An answer of text deltas; `pause` seconds between them so a watcher sees it grow."""
    return {"events": [{"choices": [{"delta": {"content": p}}]} for p in parts] + [finish("stop"), usage()],
            "pause": pause}


def tool_call(call_id, name, arguments):
    """An answer that calls one tool."""
    call = {"index": 0, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}
    return {"events": [{"choices": [{"delta": {"tool_calls": [call]}}]}, finish("tool_calls"), usage()]}


def finish(reason):
    return {"choices": [{"delta": {}, "finish_reason": reason}]}


def usage(prompt=120, completion=12):
    return {"choices": [], "usage": {"prompt_tokens": prompt, "completion_tokens": completion}}


class FakeModel:
    def __init__(self):
        self.lock = threading.Condition()
        self.script = []
        self.requests = []
        self.hangups = 0
        self.released = False
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path != "/v1/models":
                    return self._plain(404, b'{"error":"not found"}')
                self._plain(200, json.dumps({"object": "list", "data": [{"id": MODEL, "object": "model"}]}).encode())

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path != "/v1/chat/completions":
                    return self._plain(404, b'{"error":"not found"}')
                with fake.lock:
                    fake.requests.append(json.loads(body))
                    answer = fake.script.pop(0) if fake.script else text("(no scripted answer)")
                    fake.lock.notify_all()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                try:
                    for i, event in enumerate(answer["events"]):
                        if answer.get("hold_after") == i:
                            while not fake.is_released():
                                self._chunk(b": keep-alive\n\n")
                                time.sleep(0.1)
                        self._chunk(b"data: " + json.dumps(event).encode() + b"\n\n")
                        if answer.get("pause"):
                            time.sleep(answer["pause"])
                    self._chunk(b"data: [DONE]\n\n")
                    self._chunk(b"")
                except (BrokenPipeError, ConnectionResetError):
                    with fake.lock:
                        fake.hangups += 1
                        fake.lock.notify_all()
                    self.close_connection = True

            def _chunk(self, data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def _plain(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base_url = f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def answer(self, *answers):
        """Replaces what the next requests are answered with, in order."""
        with self.lock:
            self.script = list(answers)
            self.released = False

    def release(self):
        with self.lock:
            self.released = True

    def is_released(self):
        with self.lock:
            return self.released

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def stop(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()
