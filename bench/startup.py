#!/usr/bin/env python3
"""Start-up time and idle memory of the desktop program, as a user meets them.

    bench/startup.py [--binary build/release/bin/corvane] [--runs 3] [--idle 10]
                     [--floor build/release/bin/startup-floor] [--compare OTHER_BUILD ...]
                     [--env NAME=VALUE ...]
                     [--inventory FILE] [--shots DIR] [--mappings N]

Starts the program RUNS times under an X server and a D-Bus session of its own
(one home folder shared by the runs, so the first run starts cold and the others
warm) and prints for each run:
  - mapped: from the start of the process until its window is viewable;
  - painted: until the window's web view shows the interface, judged from the
    screen itself: at least three colours in the web view's area (a blank view,
    and the page's bare background before the interface renders, are one);
  - after IDLE seconds of idle from the paint, the proportional set size (PSS,
    /proc/PID/smaps_rollup) of every process in the program's tree, with its
    private part (PSS falls when other web engine processes share the pages, so
    their number is printed too) and the dirty share of that: what the process
    holds, without the code and data it read from files, which count as private
    only while no other process maps them and which the kernel can drop.
With --mappings N, each process's N largest holders of private memory follow it:
anonymous memory (heap, the script engine's heap and code), stacks, and each
mapped file (a program's own code counts as private while no other process maps
it). They tell the page's share (the web process's anonymous memory) from the
code the engine and the program bring.
With --floor, a bare web view window with the program's engine settings is
measured the same way after each run of the program, so both meet the same
machine load: the distance between the two is ours, the floor is WebKit's.
The targets are printed beside the figures. Nothing here is a pass/fail check:
the machine is shared, so the figures are read, not asserted."""

import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from results import Section  # noqa: E402

TARGET_PAINT_S = 0.5
TARGET_PSS_MB = 150.0
MENU_BAR_PX = 40  # the toolkit's menu bar sits above the web view; it is not the page


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """The few Xlib calls the measurement needs: the toplevel windows and their
    names, whether one is viewable, and a grab of part of it."""

    IS_VIEWABLE = 2

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_void_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        # Errors of windows that vanish between two calls are expected; the default
        # handler would end this process.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                 ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            self.x.XFree(kids)
        return out

    def _name(self, window):
        name = ctypes.c_void_p()
        if not self.x.XFetchName(self.dpy, window, ctypes.byref(name)) or not name.value:
            return None
        text = ctypes.string_at(name.value)
        self.x.XFree(name)
        return text

    def viewable_window(self, title):
        """The viewable toplevel named `title` with its attributes, or None. Without
        a window manager the toplevels are the root's children."""
        for w in self._children(self.root):
            if self._name(w) != title.encode():
                continue
            attrs = XWindowAttributes()
            if self.x.XGetWindowAttributes(self.dpy, w, ctypes.byref(attrs)) and \
                    attrs.map_state == self.IS_VIEWABLE:
                return w, attrs
        return None

    def colours(self, window, attrs, shot=None):
        """Distinct colours in a sample of the window below its menu bar; `shot`
        names a PPM file to keep the grab in."""
        top = min(MENU_BAR_PX, attrs.height // 4)
        h = attrs.height - top
        p = self.x.XGetImage(self.dpy, window, 0, top, attrs.width, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not p:
            return 0
        img = p.contents
        try:
            raw = ctypes.string_at(img.data, img.bytes_per_line * h)
        finally:
            self.x.XFree(img.data)
            self.x.XFree(p)
        if img.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {img.bits_per_pixel} bits per pixel")
        if shot:
            with open(shot, "wb") as f:
                f.write(b"P6 %d %d 255\n" % (attrs.width, h))
                for y in range(h):
                    line = raw[y * img.bytes_per_line:y * img.bytes_per_line + attrs.width * 4]
                    rgb = bytearray(attrs.width * 3)
                    rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
                    f.write(rgb)
        # Every 7th pixel of every 3rd row: text and borders are sparse.
        seen = set()
        stride = img.bytes_per_line
        for y in range(0, h, 3):
            row = memoryview(raw)[y * stride:y * stride + attrs.width * 4].cast("I")
            seen.update(row[::7])
            if len(seen) >= 3:
                break
        return len(seen)


def descendants(pid):
    """`pid` and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name may hold blanks and parentheses; the fields after it do not.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(parents.get(p, []))
    return out


def memory_of(pid):
    """(name, PSS kB, RSS kB, private kB, private dirty kB) of one process, or None
    when it has gone. PSS shares each page among every process on the machine that
    maps it, so other web engine processes lower it; the private part is the
    program's alone. Its dirty part is what the process holds: the clean rest is
    code and data read from files, which the kernel can drop and read again, and
    which becomes shared as soon as another process maps the same file."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        fields = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":"):
                    fields[parts[0][:-1]] = parts[1]
        dirty = int(fields.get("Private_Dirty", 0))
        private = int(fields.get("Private_Clean", 0)) + dirty
        return name, int(fields.get("Pss", 0)), int(fields.get("Rss", 0)), private, dirty
    except (OSError, ValueError):
        return None


def private_by_mapping(pid):
    """Private kB of one process by what holds it: anonymous memory (the heap and
    the mapped arenas, JavaScript's among them), thread stacks, and each file
    (a program's own code is private while no other process maps it)."""
    out = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if not parts[0].endswith(":"):
                    # A mapping's header: range, perms, offset, dev, inode, [path].
                    path = parts[5] if len(parts) > 5 else ""
                    if path.startswith("[stack"):
                        name = "[stack]"
                    elif path in ("", "[heap]") or path.startswith("[anon"):
                        name = "[anonymous]"
                    elif path.startswith("/memfd:") or path.startswith("/dev/"):
                        name = "[shared memory]"
                    else:
                        name = os.path.basename(path) if not path.startswith("[") else path
                    continue
                if parts[0] in ("Private_Clean:", "Private_Dirty:") and name:
                    out[name] = out.get(name, 0) + int(parts[1])
    except (OSError, ValueError):
        return {}
    return out


def web_engine_processes():
    """Every web engine process on the machine: they share pages with ours."""
    pids = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().startswith("WebKit"):
                    pids.add(int(entry))
        except (OSError, ValueError):
            pass
    return pids


def private_by_role(procs, dirty=False):
    """Private kB (or its dirty part) per process role: the started process itself
    (the program's core and the engine's UI side, or the floor's), then the
    engine's helper processes by name."""
    out = {}
    for i, (name, _pss, _rss, private, private_dirty, *_held) in enumerate(procs):
        role = "own process" if i == 0 else name
        out[role] = out.get(role, 0) + (private_dirty if dirty else private)
    return out


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    return proc, display


def start_bus(env):
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return proc, proc.stdout.readline().strip()


def stop(proc, grace=10):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(args, env, screen, binary, title, shot):
    bus, address = start_bus(env)
    run_env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
    app = None
    # A file, not a pipe: a program that logs must never block on a full pipe.
    log = tempfile.TemporaryFile(mode="w+")
    try:
        t0 = time.monotonic()
        app = subprocess.Popen([binary], env=run_env, stdout=log, stderr=subprocess.STDOUT)
        mapped = painted = None
        deadline = t0 + args.timeout
        while painted is None and time.monotonic() < deadline:
            if app.poll() is not None:
                log.seek(0)
                raise RuntimeError(f"{binary} ended with status {app.returncode}: {log.read()[-2000:]}")
            found = screen.viewable_window(title)
            now = time.monotonic()
            if found and mapped is None:
                mapped = now - t0
            if found and screen.colours(*found) >= 3:
                painted = time.monotonic() - t0
                if shot:
                    screen.colours(*found, shot=shot)
                break
            time.sleep(0.004)
        if painted is None:
            raise RuntimeError(f"no painted window within {args.timeout} s (mapped: {mapped})")
        time.sleep(args.idle)
        tree = descendants(app.pid)
        procs = [m + ((private_by_mapping(p),) if args.mappings else ())
                 for p, m in ((p, memory_of(p)) for p in tree) if m]
        others = len(web_engine_processes() - set(tree))
        return mapped, painted, procs, others
    finally:
        if app:
            tree = descendants(app.pid)
            stop(app)
            for pid in tree[1:]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        stop(bus)
        log.close()


def order_resolved(binary, order_file):
    """How many names of the start-up order list the program still defines, of
    how many listed; None when its symbols cannot be read (a stripped binary)."""
    with open(order_file) as f:
        listed = {line.strip() for line in f if line.strip()}
    nm = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True)
    defined = {line.split()[-1] for line in nm.stdout.splitlines() if len(line.split()) >= 3}
    if nm.returncode != 0 or not defined:
        return None
    return len(listed & defined), len(listed)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "bin", "corvane"))
    ap.add_argument("--title", default="Corvane", help="the window title to wait for")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10.0, help="seconds of idle before the memory is read")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="extra environment for the program, e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1")
    ap.add_argument("--floor", help="a bare web view program measured run for run beside the program "
                    "(build/release/bin/startup-floor)")
    ap.add_argument("--floor-title", default="Corvane floor")
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another build of the program (an earlier one, say) measured run for run beside it")
    ap.add_argument("--mappings", type=int, default=0, metavar="N",
                    help="also print the N largest holders of each process's private memory")
    ap.add_argument("--shots", help="a folder to keep the grab that counted as painted in, per run")
    ap.add_argument("--inventory", help="a corvane.toml to start with (copied; the original is not touched)")
    ap.add_argument("--order", default=os.path.join(here, "..", "app", "main", "startup-order.txt"),
                    help="the start-up order list the program was linked with")
    args = ap.parse_args()
    args.binary = os.path.realpath(args.binary)
    if args.floor:
        args.floor = os.path.realpath(args.floor)
    args.compare = [os.path.realpath(b) for b in args.compare]
    for b in filter(None, [args.binary, args.floor] + args.compare):
        if not os.access(b, os.X_OK):
            sys.exit(f"startup: no program at {b}; build it first (./dev bench builds it)")

    section = Section("startup", title="start-up time and idle memory of the desktop program under Xvfb")
    tmp = tempfile.mkdtemp(prefix="corvane-startup-")
    xvfb = None
    try:
        env = dict(os.environ)
        for d in ("home", "config", "data", "cache", "runtime"):
            os.makedirs(os.path.join(tmp, d), mode=0o700)
        env.update(HOME=os.path.join(tmp, "home"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(tmp, "runtime"))
        for v in ("CORVANE_CONFIG", "CORVANE_LOG_TO_FILE", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                  "CORVANE_INVENTORY"):
            env.pop(v, None)
        if args.inventory:
            inventory = os.path.join(tmp, "home", "corvane.toml")
            shutil.copyfile(args.inventory, inventory)
            env["CORVANE_INVENTORY"] = inventory
        for kv in args.env:
            name, _, value = kv.partition("=")
            env[name] = value
        xvfb, display = start_xvfb()
        env["DISPLAY"] = display
        screen = Screen(display)

        extra = " ".join(args.env) or "default environment"
        print(f"startup: {args.runs} runs ({extra}), memory after {args.idle:g} s idle; "
              f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        # Names renamed since the list was written are skipped by the link:
        # when few still resolve, the list wants writing anew.
        resolved = order_resolved(args.binary, args.order)
        if resolved:
            print(f"startup order: {resolved[0]} of {resolved[1]} listed names still resolve")
        else:
            print("startup order: the program's symbols cannot be read (stripped?)")
        subjects = [("program", args.binary, args.title)]
        subjects += [(f"other {n + 1}", b, args.title) for n, b in enumerate(args.compare)]
        if args.floor:
            # Run for run beside the program, so both meet the same load.
            subjects.append(("floor", args.floor, args.floor_title))
        results = {name: [] for name, _, _ in subjects}
        for i in range(args.runs):
            for name, binary, title in subjects:
                shot = os.path.join(args.shots, f"{name}-run{i + 1}.ppm") if args.shots else None
                mapped, painted, procs, others = one_run(args, env, screen, binary, title, shot)
                results[name].append((mapped, painted, procs))
                total_pss = sum(p[1] for p in procs) / 1024
                total_rss = sum(p[2] for p in procs) / 1024
                total_private = sum(p[3] for p in procs) / 1024
                total_dirty = sum(p[4] for p in procs) / 1024
                print(f"run {i + 1} {name:<8}: mapped {mapped:.2f} s, painted {painted:.2f} s "
                      f"(target <= {TARGET_PAINT_S:.2f} s); PSS {total_pss:.0f} MB "
                      f"(target < {TARGET_PSS_MB:.0f} MB), RSS {total_rss:.0f} MB, private {total_private:.0f} MB "
                      f"({total_dirty:.0f} MB dirty); "
                      f"{others} other web engine processes on the machine")
                for pname, pss, rss, private, dirty, *held in sorted(procs, key=lambda p: -p[1]):
                    print(f"       {pname:<22} PSS {pss / 1024:6.1f} MB   RSS {rss / 1024:6.1f} MB   "
                          f"private {private / 1024:6.1f} MB ({dirty / 1024:.1f} MB dirty)")
                    for holder, kb in sorted(held[0].items(), key=lambda h: -h[1])[:args.mappings] if held else []:
                        print(f"           {holder:<40} private {kb / 1024:6.1f} MB")
        for name, binary, _ in subjects:
            paints = [r[1] for r in results[name]]
            totals = [sum(p[1] for p in r[2]) / 1024 for r in results[name]]
            print(f"summary {name:<8}: painted {min(paints):.2f}-{max(paints):.2f} s "
                  f"(median {statistics.median(paints):.2f}, target <= {TARGET_PAINT_S:.2f} s); "
                  f"PSS {min(totals):.0f}-{max(totals):.0f} MB (target < {TARGET_PSS_MB:.0f} MB)  {binary}")
        # Median private memory per process, and each subject's distance from the floor:
        # all of it, then its dirty part alone (the clean rest is code read from files).
        for title, dirty in (("private MB (median)", False), ("private dirty MB   ", True)):
            roles = {name: [private_by_role(r[2], dirty) for r in results[name]] for name, _, _ in subjects}
            names = sorted({role for runs in roles.values() for run in runs for role in run},
                           key=lambda r: (r != "own process", r))
            medians = {name: {role: statistics.median(run.get(role, 0) for run in roles[name]) / 1024
                              for role in names} for name in roles}
            print(title + " " + "".join(f"{role:>18}" for role in names) + f"{'total':>10}")
            for name in medians:
                row = medians[name]
                line = f"  {name:<17} " + "".join(f"{row[role]:18.1f}" for role in names) + f"{sum(row.values()):10.1f}"
                if "floor" in medians and name != "floor":
                    if not dirty:
                        paint = statistics.median(r[1] for r in results[name])
                        paint_floor = statistics.median(r[1] for r in results["floor"])
                        line += f"   painted {paint - paint_floor:+.2f} s"
                    over = sum(row.values()) - sum(medians["floor"].values())
                    line += "   over the floor: " + ", ".join(
                        f"{row[role] - medians['floor'][role]:+.1f}" for role in names) + f" = {over:+.1f}"
                print(line)
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
        record(section, results)
    finally:
        if xvfb:
            stop(xvfb)
        shutil.rmtree(tmp, ignore_errors=True)


def record(section, results):
    """The program's runs, beside the floor's run for run when it was measured."""
    ours = results["program"]
    paints = [r[1] for r in ours]
    private = [sum(p[3] for p in r[2]) / 1024 for r in ours]
    dirty = [sum(p[4] for p in r[2]) / 1024 for r in ours]
    floor = results.get("floor")
    if floor:
        beside = "a bare web view with the same engine settings (startup-floor)"
        section.ratio("first paint, time from start", beside, [o[1] / f[1] for o, f in zip(ours, floor)])
        section.value("first paint, over the floor's", [o[1] - f[1] for o, f in zip(ours, floor)], "s",
                      target="+0.25 s")
        floor_private = [sum(p[3] for p in r[2]) / 1024 for r in floor]
        floor_dirty = [sum(p[4] for p in r[2]) / 1024 for r in floor]
        section.ratio("private memory after idle", beside, [o / f for o, f in zip(private, floor_private)])
        section.value("private memory, over the floor's", [o - f for o, f in zip(private, floor_private)], "MB",
                      target="+30 MB")
        section.value("private dirty memory, over the floor's", [o - f for o, f in zip(dirty, floor_dirty)], "MB")
    section.value("first paint", paints, "s", target=f"at most {TARGET_PAINT_S} s")
    section.value("PSS of the program's processes", [sum(p[1] for p in r[2]) / 1024 for r in ours], "MB",
                  target=f"under {TARGET_PSS_MB:.0f} MB")
    section.write()


if __name__ == "__main__":
    main()
