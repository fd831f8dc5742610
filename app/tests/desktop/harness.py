"""What the desktop tests need around the real program: an X server and a D-Bus
session of their own, the program started with WebKit's remote inspector so
WebKitWebDriver can drive its window, window-manager messages and screenshots.
Every helper waits for a condition with a generous deadline; no test asserts on
how long anything took."""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

DEADLINE = 60.0


def wait_for(what, probe, deadline=DEADLINE, step=0.1):
    """Polls `probe` until it returns something truthy; fails naming `what`."""
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the window or the driver may not be up yet
            last = e
        time.sleep(step)
    raise AssertionError(f"gave up waiting for {what}; last seen: {last!r}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Xvfb:
    """An X server on a display number it picks itself."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class X11:
    """The few Xlib calls the tests make: find a toplevel by title, ask it to
    close as a window manager would, and grab the screen."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_byte * 96)]

    class Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetImage.restype = ctypes.POINTER(X11.Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        assert self.dpy, f"cannot open display {display}"
        self.root = x.XDefaultRootWindow(self.dpy)

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                 ctypes.byref(n)):
            return []
        return [kids[i] for i in range(n.value)]

    def find_window(self, title):
        todo = [self.root]
        while todo:
            w = todo.pop()
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.dpy, w, ctypes.byref(name)) and name.value == title.encode():
                return w
            todo.extend(self._children(w))
        return None

    def request_close(self, window):
        """WM_DELETE_WINDOW, exactly what a window manager's close button sends."""
        ev = X11.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.window = window
        ev.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.l[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XSync(self.dpy, 0)

    KEYSYMS = {"ctrl": 0xFFE3, "shift": 0xFFE1, "tab": 0xFF09, "return": 0xFF0D, "escape": 0xFF1B, "down": 0xFF54,
               "up": 0xFF52, "f6": 0xFFC3, "f10": 0xFFC7, "menu": 0xFF67,
               "page_up": 0xFF55, "page_down": 0xFF56, "alt": 0xFFE9}

    def focus(self, window):
        """Gives the window the keyboard, as a window manager does on a click."""
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XRaiseWindow(self.dpy, window)
        self.x.XSetInputFocus(self.dpy, window, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.dpy, 0)

    def keys(self, *combo):
        """Presses a chord through the X server, so the toolkit's accelerators see the
        keys before the page does, exactly as with a keyboard: keys("ctrl", "k")."""
        if not hasattr(self, "xtst"):
            self.xtst = ctypes.CDLL("libXtst.so.6")
            self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
            self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        codes = [self.x.XKeysymToKeycode(self.dpy, self.KEYSYMS.get(k, ord(k) if len(k) == 1 else 0)) for k in combo]
        assert all(codes), f"no keycode for {combo}"
        for c in codes:
            self.xtst.XTestFakeKeyEvent(self.dpy, c, 1, 0)
        for c in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.dpy, c, 0, 0)
        self.x.XSync(self.dpy, 0)

    def screenshot(self, path):
        w, h = self.x.XDisplayWidth(self.dpy, 0), self.x.XDisplayHeight(self.dpy, 0)
        img = self.x.XGetImage(self.dpy, self.root, 0, 0, w, h, 0xFFFFFFFF, 2).contents  # ZPixmap
        assert img.bits_per_pixel == 32, img.bits_per_pixel
        raw = ctypes.string_at(img.data, img.bytes_per_line * h)
        rows = bytearray()
        for y in range(h):
            line = raw[y * img.bytes_per_line:y * img.bytes_per_line + w * 4]
            rgb = bytearray(w * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows += b"\x00" + rgb

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return colours_of(bytes(rows), w, h)


def descendants(root):
    """The process ids under `root` (not `root` itself), by the parent ids in /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
    found, todo = [], [root]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def rerun_in_session(script):
    """Runs `script` again with the same arguments and `--inner`, under an X
    server and a D-Bus session of its own; its exit status."""
    xvfb = Xvfb()
    try:
        env = dict(os.environ, DISPLAY=xvfb.display)
        cmd = ["dbus-run-session", "--", sys.executable, os.path.abspath(script), *sys.argv[1:], "--inner"]
        return subprocess.run(cmd, env=env).returncode
    finally:
        xvfb.stop()


def run_in_session(script, parser, inner):
    """A script's main: parses its arguments (adding `--inner`) and, run by the
    user, runs `script` again in a session of its own (rerun_in_session); run
    with `--inner`, inside that session, calls inner(args)."""
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    return inner(args) if args.inner else rerun_in_session(script)


def xdotool(env, *args, check=True):
    """Drives a window the page cannot reach (the toolkit's own file chooser) through
    the X server with xdotool, as a user's keyboard would; returns its output. A
    search that finds nothing fails, hence `check`."""
    result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=DEADLINE)
    assert result.returncode == 0 or not check, f"xdotool {' '.join(args)}: {result.stderr.strip()}"
    return result.stdout


def colours_of(rows, w, h):
    """A sample of the colours of a grab, as (r, g, b) tuples."""
    colours = set()
    stride = w * 3 + 1
    for y in range(0, h, 7):
        line = rows[y * stride + 1:(y + 1) * stride]
        for x in range(0, w * 3, 21):
            colours.add(tuple(line[x:x + 3]))
    return colours


class WebDriver:
    """The WebDriver wire protocol against WebKitWebDriver, attached to a running
    program through its inspector server."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{target_port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None

    def _call(self, method, path, body=None, timeout=DEADLINE):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}") from None

    def start_session(self):
        wait_for("WebKitWebDriver", lambda: self._call("GET", "/status"))
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {}}}}
        wait_for("the program's inspector server", lambda: self._listening(self.target_port), 2 * DEADLINE)
        # A long bound on each request: one that timed out may still have made the
        # session, and the next would be refused. On a loaded machine attaching to
        # the page takes over a minute.
        self.session = wait_for("a WebDriver session",
                                lambda: self._call("POST", "/session", caps, timeout=3 * DEADLINE),
                                4 * DEADLINE)["value"]["sessionId"]

    @staticmethod
    def _listening(port):
        with socket.socket() as s:
            s.settimeout(5)
            return s.connect_ex(("127.0.0.1", port)) == 0

    def script(self, source, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync",
                          {"script": source, "args": list(args)})["value"]

    def async_script(self, source, *args):
        return self._call("POST", f"/session/{self.session}/execute/async",
                          {"script": source, "args": list(args)})["value"]

    def bridge(self, message):
        """Posts one message to the shell the way the page does and returns the parsed reply."""
        text = self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.corvane.postMessage(arguments[0]).then(done, (e) => done('rejected: ' + e));",
            json.dumps(message))
        return json.loads(text)

    def events(self):
        return self.script("return window.__corvaneEventLog || [];")

    ELEMENT = "element-6066-11e4-a52f-4bbf6ac9f2e4"

    def element(self, what, source, *args):
        """Waits until `source` (a script) returns an element; returns its reference."""
        found = wait_for(what, lambda: self.script(source, *args))
        if not isinstance(found, dict) or len(found) != 1:
            raise AssertionError(f"{what}: the script returned {found!r}, not an element")
        return next(iter(found.values()))

    def click(self, element):
        """A real pointer click, as WebKit's automation synthesises it."""
        self._call("POST", f"/session/{self.session}/element/{element}/click", {})

    def type(self, element, text):
        self._call("POST", f"/session/{self.session}/element/{element}/value", {"text": text})

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def wait_rendered(driver):
    """Waits until the interface has rendered its frame into the root element."""
    return wait_for("the rendered interface",
                    lambda: driver.script("return document.getElementById('root').childElementCount > 0"))


class Desktop:
    """One test's world: X server, D-Bus session, a temporary home, the program."""

    def __init__(self, binary, inner_env):
        self.binary = binary
        self.env = inner_env
        self.procs = []

    def start_app(self, *args, automation=True):
        port = free_port()
        env = dict(self.env)
        if automation:
            env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
        argv = [self.binary] + (["--automation"] if automation else []) + list(args)
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(proc)
        return proc, port

    def start_rendered(self, *args):
        """The program and a WebDriver session on it, once the interface has rendered."""
        app, port = self.start_app(*args)
        driver = WebDriver(port)
        self.procs.append(driver.proc)
        driver.start_session()
        wait_rendered(driver)
        return app, driver

    def run_app(self, *args):
        return subprocess.run([self.binary] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=DEADLINE)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def isolated_env(tmp):
    """A home, configuration, data and runtime folder of the test's own."""
    env = dict(os.environ)
    for d in ("home", "config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(tmp, d), mode=0o700, exist_ok=True)
    env.update(HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
               XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
               XDG_RUNTIME_DIR=os.path.join(tmp, "runtime"), NO_AT_BRIDGE="1", GTK_A11Y="none",
               ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               # An X server without a GPU shows nothing of WebKit's DMA-BUF buffers.
               WEBKIT_DISABLE_DMABUF_RENDERER="1")
    for v in ("CORVANE_CONFIG", "CORVANE_LOG_TO_FILE", "WAYLAND_DISPLAY"):
        env.pop(v, None)
    return env


def temp_dir():
    return tempfile.mkdtemp(prefix="corvane-desktop-")


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
