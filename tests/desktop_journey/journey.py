#!/usr/bin/python3
# The whole desktop program as a user meets it, driven through its accessibility tree: the real
# desktop_runner (with app_ui and the core) on an X display of its own with a window manager, a
# session bus and an accessibility bus of its own, against the fake of the service and two real
# shadowsocks servers (ss-server) on loopback. Every step finds the controls by role and
# accessible name, acts on them through their accessible action as a screen reader does (the
# keyboard only to type into text fields and to close the window), and waits (bounded, polling
# the tree) for what the user would see; a screenshot of the screen after each step goes to
# <build>/artifacts/journey.
#
#   journey.py --build-dir BUILD
#
# The steps: the intro on a first start; signing in with the fake's account; the subscription's
# profile arriving; connecting from the home page, after which a random payload downloaded from a
# loopback web server through the app's mixed port arrives intact (SHA-256) and the chosen
# server's log shows it carried it; switching to the other server on the proxies page, after
# which the other server carries the next download; disconnecting; a connect that fails (the
# mixed port taken) showing its reason in the window; the options page opened from quick
# settings on top of the home page, and back; a change of language and back, then connecting
# once more; a new mixed port entered on the options page (reached by Tab from its first tile),
# after which the reconnected app carries a download through the new port and the old one no
# longer answers; a delay test on a profile of one server and no groups (the subscription
# changed and the profile updated), which measures a delay for it; quitting, after which none
# of the app's processes runs.
#
# Needs Xvfb, openbox, dbus-daemon, at-spi2-core, xdotool, ss-server and curl (scripts/install-deps
# test) and /usr/bin/python3 with python3-pyatspi. Every peer listens on loopback only; a failure
# names the step and what was awaited, and the run's files (logs of the app and the peers) are kept
# in the artifacts folder.
import argparse
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# Bounds of the waits: generous, because the sanitized build on two loaded cores is slow.
SHORT = 60
LONG = 180
POLL = 0.2

ISOLATION_MARKS = re.compile("[\u200e\u200f\u2066-\u2069]")


class StepFailure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Payloads(http.server.BaseHTTPRequestHandler):
    """A loopback web server: random payloads at the paths the test registered, 204 at
    /generate_204 (connection tests), 404 for every other path (the endpoints the app may ask)."""

    protocol_version = "HTTP/1.1"
    files = {}
    lock = threading.Lock()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if "://" in path:  # a proxy's absolute form
            path = "/" + path.split("/", 3)[3]
        with self.lock:
            body = self.files.get(path)
        if path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Journey:
    def __init__(self, build, artifacts="journey"):
        self.build = os.path.abspath(build)
        self.artifacts = os.path.join(self.build, "artifacts", artifacts)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        os.makedirs(self.artifacts)
        self.dir = tempfile.mkdtemp(prefix="vex-journey-")
        os.chmod(self.dir, 0o700)
        self.procs = []  # (name, Popen), stopped in reverse order
        self.step_name = "set-up"
        self.shot = 0
        # Every process this run starts carries the mark in its environment, the app's processes
        # a second one: what is left at the end is found by them.
        self.run_mark = "VEX_JOURNEY_RUN=" + secrets.token_hex(8)
        self.app_mark = "VEX_JOURNEY_APP=" + secrets.token_hex(8)
        os.environ[self.run_mark.split("=")[0]] = self.run_mark.split("=")[1]
        self.app = None
        self.app_proc = None

    # ---- processes -------------------------------------------------------------------------

    def start(self, name, argv, env=None, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append((name, proc))
        return proc

    def stop_all(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # What the session bus started for the run (the accessibility bus and its registry) ends
        # with it; anything else still carrying the run's mark goes now.
        self.wait(lambda: not self.marked(self.run_mark), 20, "the run's processes to end",
                  raise_on_timeout=False, watch_app=False)
        for pid in self.marked(self.run_mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    @staticmethod
    def marked(mark):
        """The processes (other than this one) whose environment holds `mark`."""
        found = []
        me = os.getpid()
        needle = mark.encode() + b"\0"
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if needle in f.read():
                        found.append(int(entry))
            except OSError:
                pass
        return found

    # ---- waiting ---------------------------------------------------------------------------

    def fail(self, message):
        raise StepFailure("step '%s': %s" % (self.step_name, message))

    def wait(self, predicate, timeout, what, raise_on_timeout=True, watch_app=True):
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = predicate()
                if value:
                    return value
            except StepFailure:
                raise
            except Exception as e:  # the tree changes under the walk: look again
                last_error = e
            if watch_app and self.app_proc is not None and self.app_proc.poll() is not None:
                self.fail("the app ended (status %s) while waiting for %s" %
                          (self.app_proc.returncode, what))
            if time.monotonic() > deadline:
                if not raise_on_timeout:
                    return None
                extra = " (last error: %r)" % last_error if last_error else ""
                self.fail("no %s within %d s%s" % (what, timeout, extra))
            self.pump()
            time.sleep(POLL)

    # ---- the display, the buses, the peers --------------------------------------------------

    def start_display(self):
        read, write = os.pipe()
        self.start("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp"], pass_fds=(write,))
        os.close(write)
        number = b""
        deadline = time.monotonic() + SHORT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.fail("Xvfb named no display")
        os.environ["DISPLAY"] = ":" + number.decode().strip()

    def start_session_bus(self):
        # The accessibility bus's socket goes into a runtime folder of the run's own.
        runtime = os.path.join(self.dir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        proc = subprocess.Popen(["dbus-daemon", "--config-file=" + self.session_bus_config(),
                                 "--nofork", "--print-address"],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.procs.append(("session-bus", proc))
        address = proc.stdout.readline().decode().strip()
        if not address:
            self.fail("the session bus did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        # The tree is read over the accessibility bus the session bus starts on demand.
        os.environ.pop("NO_AT_BRIDGE", None)
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)

    def session_bus_config(self):
        """A session bus that starts on demand what the desktop's would (the accessibility bus
        among them), except a secret service: the run decides which one answers, if any."""
        services = os.path.join(self.dir, "bus-services")
        os.makedirs(services, exist_ok=True)
        system = "/usr/share/dbus-1/services"
        for name in (os.listdir(system) if os.path.isdir(system) else []):
            with open(os.path.join(system, name), errors="replace") as f:
                text = f.read()
            if "org.freedesktop.secrets" in text or "keyring" in text.lower():
                continue
            shutil.copy(os.path.join(system, name), services)
        config = os.path.join(self.dir, "session-bus.conf")
        with open(config, "w") as f:
            f.write("<busconfig><type>session</type><keep_umask/>"
                    "<listen>unix:tmpdir=%s</listen><auth>EXTERNAL</auth>"
                    "<servicedir>%s</servicedir><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>"
                    % (self.dir, services))
        return config

    def start_window_manager(self):
        self.start("openbox", ["openbox", "--sm-disable"])
        self.wait(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                         capture_output=True, text=True).stdout.count("window id"),
                  SHORT, "window manager on the display")

    def start_web(self):
        # Two of them: the payloads' own, which only this test's downloads reach (so a
        # server's log line for its port is one of them), and the other one for the app's own
        # requests (connection and delay tests, endpoints).
        ports = []
        for _ in range(2):
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Payloads)
            server.daemon_threads = True
            threading.Thread(target=server.serve_forever, daemon=True).start()
            ports.append(server.server_address[1])
        self.web_port, self.app_web_port = ports

    def start_servers(self):
        self.method = "chacha20-ietf-poly1305"
        self.servers = []
        for name in ("Journey Server A", "Journey Server B"):
            port = free_port()
            password = secrets.token_urlsafe(18)
            log = "ss-server-%s" % name[-1].lower()
            self.start(log, ["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password,
                             "-m", self.method, "-v"])
            self.servers.append({"tag": name, "port": port, "password": password,
                                 "log": os.path.join(self.dir, log + ".log")})
        for s in self.servers:
            self.wait(lambda: can_connect(s["port"]), SHORT, "ss-server on port %d" % s["port"])

    def start_fake_service(self):
        self.email = "journey@vexlane.test"
        # A leading "-" every time: such passwords once broke the typing step at random.
        self.password = "-" + secrets.token_urlsafe(15)
        subscription = self.subscription(self.servers)
        client_key = ""
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(r"^VEX_CLIENT_KEY:[A-Z]*=(.*)$", line.rstrip("\n"))
                if m:
                    client_key = m.group(1)
        config = {"accounts": [{"email": self.email, "password": self.password, "user_id": "1"}],
                  "subscription": subscription}
        if client_key:
            config["client_key"] = client_key
        config_file = os.path.join(self.dir, "fake.json")
        with open(config_file, "w") as f:
            json.dump(config, f)
        out = os.path.join(self.dir, "fake-service.log")
        log = open(out, "wb")
        proc = subprocess.Popen([os.path.join(self.build, "vexlane-fake-service"), "--config",
                                 config_file], stdin=subprocess.PIPE, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(("fake-service", proc))

        def addresses():
            with open(out) as f:
                values = dict(l.strip().split("=", 1) for l in f if "=" in l)
            return values if "web_host" in values else None

        values = self.wait(addresses, SHORT, "addresses from the fake service")
        self.api_url, self.web_host = values["api_url"], values["web_host"]

    def subscription(self, servers):
        """The subscription's text: the shadowsocks servers `servers`, behind a selector when
        there are more than one (a profile of one server has no group)."""
        outbounds = [
            {"type": "shadowsocks", "tag": s["tag"], "server": "127.0.0.1",
             "server_port": s["port"], "method": self.method, "password": s["password"]}
            for s in servers] + [{"type": "direct", "tag": "direct"}]
        if len(servers) == 1:
            return json.dumps({"outbounds": outbounds})
        selector = {"type": "selector", "tag": "select", "outbounds": [s["tag"] for s in servers],
                    "default": servers[0]["tag"]}
        return json.dumps({"outbounds": [selector] + outbounds, "route": {"final": "select"}})

    def set_subscription(self, text):
        """What the fake service serves at the subscription link from now on."""
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        request = urllib.request.Request(self.web_host + "/_fake/subscription",
                                         data=json.dumps({"body": text}).encode(),
                                         headers={"Content-Type": "application/json"})
        with opener.open(request, timeout=10) as reply:
            reply.read()

    def write_app_files(self):
        for sub in ("data/app.vexlane.com", "config", "home", "cache", "runtime"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700, exist_ok=True)
        # Every service address at loopback: the fake's two, the web server (404) for the rest.
        endpoints = {}
        source = self.source_dir()
        with open(os.path.join(source, "app", "endpoints.cmake")) as f:
            text = f.read()
        for name in re.findall(r"^vex_endpoint\((\w+) ", text, re.M):
            endpoints[name] = "http://127.0.0.1:%d/%s/" % (self.app_web_port, name)
        endpoints["support_email"] = "support@vexlane.test"
        endpoints["api_url"] = self.api_url
        endpoints["web_host"] = self.web_host
        self.endpoints_file = os.path.join(self.dir, "endpoints.json")
        with open(self.endpoints_file, "w") as f:
            json.dump(endpoints, f)
        # Free ports of this run for the app's local listeners (the mixed port is read back from
        # the app's options page), and the connection test at the loopback web server. The intro
        # has not been completed: this is a first start.
        self.mixed_port = free_port()
        prefs = {
            "vexlane.mixed-port": self.mixed_port,
            "vexlane.tproxy-port": free_port(),
            "vexlane.local-dns-port": free_port(),
            "vexlane.clash-api-port": free_port(),
            "vexlane.connection-test-url":
                "http://127.0.0.1:%d/generate_204" % self.app_web_port,
            "vexlane.remote-dns-address": "udp://127.0.0.1:%d" % free_port(),
            "vexlane.direct-dns-address": "udp://127.0.0.1:%d" % free_port(),
        }
        with open(self.prefs_file(), "w") as f:
            json.dump(prefs, f)

    def source_dir(self):
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
        self.fail("the build's CMakeCache.txt names no source folder")

    def prefs_file(self):
        return os.path.join(self.dir, "data", "app.vexlane.com", "shared_preferences.json")

    def app_log(self):
        return os.path.join(self.dir, "data", "app.vexlane.com", "app.log")

    def start_app(self):
        env = dict(os.environ)
        for key in ("XDG_CURRENT_DESKTOP", "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                    "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY", "GTK_MODULES"):
            env.pop(key, None)
        env.update({
            "VEXLANE_ENDPOINTS": self.endpoints_file,
            "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
            "HOME": os.path.join(self.dir, "home"),
            "TZ": "Europe/London",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "GTK_THEME": "Adwaita",
            "GDK_BACKEND": "x11",
            self.app_mark.split("=")[0]: self.app_mark.split("=")[1],
        })
        self.app_proc = self.start("desktop_runner", [os.path.join(self.build, "desktop_runner")],
                                   env=env)

    # ---- the accessibility tree -------------------------------------------------------------

    def connect_tree(self):
        import gi
        gi.require_version("Atspi", "2.0")
        gi.require_version("Gdk", "3.0")
        from gi.repository import Atspi, Gdk, GLib
        import pyatspi  # noqa: F401  (the role and state names below are pyatspi's)
        self.Atspi, self.Gdk, self.GLib, self.pyatspi = Atspi, Gdk, GLib, pyatspi
        Gdk.init([])

    def pump(self):
        if getattr(self, "GLib", None) is None:
            return
        context = self.GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def find_app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_process_id() == self.app_proc.pid:
                return child
        return None

    def walk(self, root):
        """Every node below `root` (depth first, in the tree's order), pruned at what is not
        showing. A node that goes away during the walk (the page changed) is left out."""
        S = self.Atspi.StateType
        stack = [root]
        while stack:
            node = stack.pop()
            children = []
            try:
                for i in range(node.get_child_count()):
                    child = node.get_child_at_index(i)
                    if child is None:
                        continue
                    if not child.get_state_set().contains(S.SHOWING):
                        continue
                    children.append(child)
            except self.GLib.GError:
                continue
            yield node
            stack.extend(reversed(children))

    @staticmethod
    def clean(text):
        return ISOLATION_MARKS.sub("", text or "").strip()

    def find_all(self, role=None, name=None, contains=None, root=None):
        root = root or self.app
        # What the client library cached of the app goes before each look: the tree as it is now.
        self.app.clear_cache()
        found = []
        for node in self.walk(root):
            if role is not None and node.get_role() != role:
                continue
            text = self.clean(node.get_name())
            if name is not None and text != name:
                continue
            if contains is not None and contains not in text:
                continue
            found.append(node)
        return found

    def find(self, role=None, name=None, contains=None, root=None):
        found = self.find_all(role, name, contains, root)
        return found[0] if found else None

    def await_node(self, what, role=None, name=None, contains=None, timeout=LONG, enabled=False,
                   root=None):
        def present():
            node = self.find(role, name, contains, root)
            if node is not None and enabled and not node.get_state_set().contains(
                    self.Atspi.StateType.SENSITIVE):
                return None
            return node

        label = what + " (%s%s)" % (self.Atspi.role_get_name(role) if role is not None else "any role",
                                   ", named %r" % (name or contains) if (name or contains) else "")
        node = self.wait(present, timeout, label)
        # A page can be built anew between the look and the click (a late result redraws it):
        # the click then looks for the same control again instead of failing on the old one.
        try:
            node.vex_find_again = lambda: self.wait(present, timeout, label)
        except (AttributeError, TypeError):
            pass
        return node

    def click(self, node):
        """The control's own accessible action, "click", as a screen reader runs it: every
        control of the app offers one (its buttons, and the connection button and the proxy
        tiles the app draws itself). A control without it fails the step. A control that went
        away before the click (its page was built anew) is looked for again, at most twice."""
        find_again = getattr(node, "vex_find_again", None)
        for attempt in range(3):
            try:
                return self.click_once(node)
            except self.GLib.GError:
                if find_again is None or attempt == 2:
                    raise
                time.sleep(POLL)
                node = find_again()

    def click_once(self, node):
        what = self.clean(node.get_name())
        try:
            action = node.queryAction()
        except NotImplementedError:
            self.fail("%r (%s) offers no accessible action" % (what, node.get_role_name()))
        names = [action.getName(i) for i in range(action.nActions)]
        if "click" not in names:
            self.fail("%r (%s) offers no \"click\", only %r" % (what, node.get_role_name(), names))
        if not action.doAction(names.index("click")):
            self.fail("%r (%s) refused its \"click\"" % (what, node.get_role_name()))

    def type_into(self, node, text):
        """Focuses the text field and types `text` on the keyboard, as a user does (the
        toolkit keeps a password field's text from the accessibility interface)."""
        self.activate_window()
        node.queryComponent().grabFocus()
        self.wait(lambda: node.getState().contains(self.pyatspi.STATE_FOCUSED), SHORT,
                  "focus in the field %r" % self.clean(node.get_name()))
        # "--" ends xdotool's options: a random password may begin with "-".
        subprocess.run(["xdotool", "type", "--delay", "15", "--", text], check=True,
                       timeout=SHORT)

    def shown(self):
        """What is on the screen, as "role: name" lines (for a failure's message)."""
        lines = []
        for node in self.find_all():
            name = self.clean(node.get_name())
            if name:
                lines.append("  %s: %s" % (node.get_role_name(), name[:120]))
        return "\n".join(lines)

    # ---- screenshots ------------------------------------------------------------------------

    def screenshot(self, label):
        self.shot += 1
        root = self.Gdk.get_default_root_window()
        shot = self.Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        if shot is None:
            return
        try:
            frame = self.find(self.pyatspi.ROLE_FRAME) if self.app is not None else None
            box = frame.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS) if frame else None
        except self.GLib.GError:
            box = None
        if box is not None:
            x, y = max(0, box.x - 8), max(0, box.y - 32)
            w = min(root.get_width() - x, box.width + 16)
            h = min(root.get_height() - y, box.height + 40)
            if w > 0 and h > 0:
                shot = shot.new_subpixbuf(x, y, w, h)
        shot.savev(os.path.join(self.artifacts, "%02d-%s.png" % (self.shot, label)), "png", [],
                   [])

    # ---- traffic ----------------------------------------------------------------------------

    def lines_of(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def carried(self, server):
        """How many connections to the web server the shadowsocks server `server` opened."""
        needle = "connect to 127.0.0.1:%d" % self.web_port
        return sum(needle in line for line in self.lines_of(server["log"]))

    def fetch(self, path, target):
        """A GET of the web server's `path` through the app's mixed port (HTTP proxy) into
        `target`; curl's result."""
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        return subprocess.run(
            ["curl", "-sS", "--fail", "--max-time", "60", "-x",
             "http://127.0.0.1:%d" % self.mixed_port, "-o", target,
             "http://127.0.0.1:%d%s" % (self.web_port, path)],
            capture_output=True, text=True, env=env, timeout=90)

    def carrier(self):
        """Which server carries a small request through the mixed port now (None: the request
        failed or neither logged it)."""
        before = [self.carried(s) for s in self.servers]
        if self.fetch("/generate_204", os.devnull).returncode != 0:
            return None
        # The server logs the connection as it opens it, before the answer reaches curl.
        for server, count in zip(self.servers, before):
            if self.carried(server) > count:
                return server
        return None

    def await_carrier(self, server):
        self.wait(lambda: self.carrier() is server, LONG,
                  "request through the mixed port carried by %s" % server["tag"])

    def download_through(self, server, other):
        """A random payload from the web server through the mixed port arrives intact, and
        `server`, not `other`, carried it."""
        payload = secrets.token_bytes(3 * 1024 * 1024 + secrets.randbelow(65536))
        path = "/payload-%s.bin" % secrets.token_hex(6)
        with Payloads.lock:
            Payloads.files[path] = payload
        before = (self.carried(server), self.carried(other))
        target = os.path.join(self.dir, "download.bin")
        result = self.fetch(path, target)
        if result.returncode != 0:
            self.fail("no download through the mixed port %d: %s" %
                      (self.mixed_port, result.stderr.strip()))
        with open(target, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        os.unlink(target)
        want = hashlib.sha256(payload).hexdigest()
        if got != want:
            self.fail("the download through the mixed port differs: sha256 %s, sent %s" %
                      (got, want))
        if self.carried(server) <= before[0]:
            self.fail("%s's log shows no connection for the download" % server["tag"])
        if self.carried(other) != before[1]:
            self.fail("%s carried the download too, though %s is chosen" %
                      (other["tag"], server["tag"]))

    def mixed_port_closed(self):
        return not can_connect(self.mixed_port)

    # ---- the steps --------------------------------------------------------------------------

    def step(self, name):
        self.step_name = name
        print("step: " + name, flush=True)

    def go_to(self, destination):
        button = self.await_node("the navigation's %s destination" % destination,
                                 self.pyatspi.ROLE_PUSH_BUTTON, name=destination)
        self.click(button)

    def choose_server(self, server):
        """Clicks the server's tile until requests go through it. The page builds its tiles anew
        whenever the delay tests' results come in, so a click may meet a tile that has just gone;
        it is made again on the new one, at most three times."""
        for attempt in range(3):
            tile = self.await_node("%s's tile on the proxies page" % server["tag"],
                                   self.pyatspi.ROLE_PUSH_BUTTON, name=server["tag"])
            try:
                self.click(tile)
            except (StepFailure, self.GLib.GError):
                if attempt == 2:
                    raise
                continue
            # The choice reaches the core through the app's one core worker: from some request
            # on, the chosen server carries them.
            if self.wait(lambda: self.carrier() is server, SHORT, "", raise_on_timeout=False):
                return
        self.fail("no request through the mixed port carried by %s after choosing it three "
                  "times" % server["tag"])

    def circle(self, label, what):
        """The home page's round connection button, named by the state it shows, once it may
        be pressed."""
        return self.await_node(what, self.pyatspi.ROLE_PUSH_BUTTON, name=label, enabled=True)

    def tap_circle(self, label, what, effect):
        """Clicks the connection button until `effect` holds. The app ignores a tap that comes
        within 1.5 s of the previous connect or disconnect (rapid repeated taps) and leaves no
        mark of it, so a click that met that pause is made again, at most three times."""
        for attempt in range(3):
            self.click(self.circle(label, "the connection button " + what))
            if self.wait(effect, SHORT if attempt == 2 else 5, "", raise_on_timeout=False):
                return
        self.fail("the connection button %s changed nothing after three clicks" % what)

    def connect(self, what):
        self.go_to("Home")
        R = self.pyatspi
        self.tap_circle(self.t_tap, what, lambda: self.find(R.ROLE_PUSH_BUTTON, name="Connecting")
                        or self.find(R.ROLE_PUSH_BUTTON, name=self.t_connected)
                        or self.failure_shown())
        self.await_node("the connected state " + what, self.pyatspi.ROLE_PUSH_BUTTON,
                        name=self.t_connected)
        self.wait(lambda: can_connect(self.mixed_port), LONG,
                  "listener on the mixed port %d %s" % (self.mixed_port, what))

    def disconnect(self, what):
        self.go_to("Home")
        self.tap_circle(self.t_connected, what, lambda: self.find(
            self.pyatspi.ROLE_PUSH_BUTTON, name=self.t_connected) is None)
        self.circle(self.t_tap, "the disconnected state " + what)
        self.wait(self.mixed_port_closed, LONG, "closed mixed port %s" % what)

    def run(self):
        self.t_tap, self.t_connected = "Tap To Connect", "Connected"
        R = self.pyatspi
        a, b = self.servers

        self.step("first start and the intro")
        self.start_app()
        self.app = self.wait(self.find_app, LONG, "app in the accessibility tree")
        self.await_node("the window", R.ROLE_FRAME)
        start = self.await_node("the intro's start button", R.ROLE_PUSH_BUTTON, name="Start",
                                enabled=True)
        self.screenshot("intro")
        self.click(start)
        self.await_node("the home page after the intro", R.ROLE_PUSH_BUTTON, name="Home")
        self.wait(lambda: json.load(open(self.prefs_file())).get("vexlane.intro_completed"),
                  SHORT, "intro_completed in the preferences after Start")
        self.screenshot("home-after-intro")

        self.step("sign in against the fake service")
        self.click(self.await_node("the home page's login button", R.ROLE_PUSH_BUTTON,
                                   name="Login"))
        page = self.await_node("the login page", R.ROLE_FILLER, name="Client Login")
        email = self.await_node("the e-mail field", R.ROLE_TEXT, name="Email", root=page)
        password = self.await_node("the password field", R.ROLE_PASSWORD_TEXT, name="Password",
                                   root=page)
        self.type_into(email, self.email)
        self.wait(lambda: email.queryText().getText(0, -1) == self.email, SHORT,
                  "the typed e-mail in its field")
        self.type_into(password, self.password)
        self.wait(lambda: password.queryText().characterCount == len(self.password), SHORT,
                  "the typed password in its field")
        self.screenshot("login-form")
        self.click(self.await_node("the login page's login button", R.ROLE_PUSH_BUTTON,
                                   name="Login", enabled=True, root=page))
        # The page says so (a toast, or the account page until the app goes home), and the
        # service saw the sign-in.
        self.wait(lambda: self.find(contains="Signed in as " + self.email) or
                  self.find(R.ROLE_PUSH_BUTTON, name="Account Info"), LONG,
                  "signed-in account in the window")
        self.screenshot("signed-in")
        self.wait(lambda: self.service_saw("login", "POST"), SHORT, "login request at the fake")

        self.step("the subscription's profile appears")
        self.go_to("Home")
        # The home page shows an active profile's body (its update button, the connection
        # button), and the profile stored is the subscription with both servers.
        self.await_node("the active profile's update button", R.ROLE_PUSH_BUTTON,
                        name="Update Profile")
        self.circle(self.t_tap, "the connection button of the synced profile")
        self.wait(self.stored_profile, SHORT, "stored profile naming both servers")
        self.screenshot("profile-synced")
        if not self.service_saw("/sub/", "GET"):
            self.fail("the profile appeared, yet the fake's subscription link was never fetched")

        # The port the downloads use is the one the app shows for its mixed inbound.
        self.go_to("About")
        row = self.await_node("the mixed port's address on the About page", R.ROLE_LABEL,
                              contains="socks5://127.0.0.1:")
        shown = int(re.search(r"127\.0\.0\.1:(\d+)", self.clean(row.get_name())).group(1))
        if shown != self.mixed_port:
            self.fail("the About page shows mixed port %d, the options say %d" %
                      (shown, self.mixed_port))
        self.screenshot("about-mixed-port")

        self.step("connect from the home button")
        self.connect("from the home page")
        self.await_carrier(a)
        self.download_through(a, b)
        self.screenshot("connected")

        self.step("switch servers on the proxies page")
        self.go_to("Proxies")
        self.await_node("the second server's tile on the proxies page", R.ROLE_PUSH_BUTTON,
                        name=b["tag"])
        self.screenshot("proxies-before")
        self.choose_server(b)
        self.download_through(b, a)
        self.screenshot("proxies-switched")

        self.step("disconnect")
        self.disconnect("from the home page")
        self.screenshot("disconnected")

        self.step("a failing connect shows its reason")
        with socket.socket() as blocker:
            # The downloads' closed connections may still wait out TIME_WAIT on the port; a
            # listening socket keeps any other listener off it all the same.
            blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            blocker.bind(("127.0.0.1", self.mixed_port))
            blocker.listen(1)
            self.tap_circle(self.t_tap, "with the mixed port taken", self.failure_shown)
            reason = self.wait(self.failure_shown, LONG,
                               "failure message in the window for the taken mixed port")
            self.screenshot("connect-failed")
            print("  shown: " + reason, flush=True)
            self.dismiss_failure()
            self.circle(self.t_tap, "the disconnected state after the failure")

        self.step("the options page from quick settings")
        self.options_from_quick_settings()

        self.step("change the language and back")
        self.change_language()

        self.step("connect after the language change")
        self.connect("after the language change")
        # The choice of server outlives the reconnect.
        self.await_carrier(b)
        self.download_through(b, a)
        self.screenshot("connected-again")

        self.step("a new mixed port on the options page, then reconnect")
        old_port = self.mixed_port
        new_port = self.change_mixed_port()
        self.disconnect("to apply the new mixed port")
        self.mixed_port = new_port
        self.connect("on the new mixed port")
        self.await_carrier(b)
        self.download_through(b, a)
        if can_connect(old_port):
            self.fail("the old mixed port %d still answers after the reconnect" % old_port)
        self.screenshot("connected-new-mixed-port")
        self.disconnect("after the new mixed port")
        self.screenshot("disconnected-again")

        self.step("a delay test on a profile of one server and no groups")
        self.delay_test_one_server(a)
        self.disconnect("after the delay test")

        self.step("quit")
        self.quit_app()

    def service_saw(self, part, method):
        """Whether the fake service recorded a `method` request whose target holds `part`."""
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.web_host + "/_fake/requests", timeout=10) as reply:
            requests = json.load(reply)
        return any(r["method"] == method and part in r["target"] for r in requests)

    def stored_profile(self, servers=None):
        """The app's stored profile file that lists exactly the servers `servers` of the
        subscription's (all of them when not given)."""
        servers = self.servers if servers is None else servers
        for folder, _, files in os.walk(os.path.join(self.dir, "data")):
            for name in files:
                if not name.endswith(".json"):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    text = f.read()
                if all((s in servers) == (s["tag"] in text) for s in self.servers):
                    return path
        return None

    def delay_test_one_server(self, server):
        """The subscription now holds only `server`, and no group: after the profile's update
        and a connect, the proxies page's Test Delay measures a delay for it (a number of
        milliseconds on its tile, not the timeout mark)."""
        R = self.pyatspi
        self.set_subscription(self.subscription([server]))
        self.go_to("Home")
        self.click(self.await_node("the active profile's update button", R.ROLE_PUSH_BUTTON,
                                   name="Update Profile"))
        self.wait(lambda: self.stored_profile([server]), LONG,
                  "stored profile naming only %s" % server["tag"])
        self.connect("with the one-server profile")
        self.await_carrier(server)
        self.go_to("Proxies")
        self.await_node("the server's tile on the proxies page", R.ROLE_PUSH_BUTTON,
                        name=server["tag"])
        self.screenshot("one-server-proxies")

        def measured():
            for node in self.find_all(R.ROLE_LABEL):
                text = self.clean(node.get_name())
                if text == "\u00d7":
                    self.fail("Test Delay marked a timeout for %s" % server["tag"])
                if re.fullmatch(r"\d+ ms", text):
                    return text
            return None

        self.click(self.await_node("the Test Delay button", R.ROLE_PUSH_BUTTON, name="Test Delay"))
        shown = self.wait(measured, LONG, "a measured delay on %s's tile" % server["tag"])
        print("  delay: " + shown, flush=True)
        self.screenshot("one-server-delay")

    def failure_shown(self):
        R = self.pyatspi
        for node in self.find_all(R.ROLE_LABEL):
            text = self.clean(node.get_name())
            if re.search(r"already in use|address in use|bind|listen", text, re.I):
                return text
        return None

    def dismiss_failure(self):
        R = self.pyatspi
        dialog = self.find(R.ROLE_DIALOG)
        if dialog is None:
            return  # a toast, which goes by itself
        self.click(self.await_node("the failure dialog's OK", R.ROLE_PUSH_BUTTON, name="OK",
                                   root=dialog))
        self.wait(lambda: self.find(R.ROLE_DIALOG) is None, SHORT, "failure dialog to close")

    def open_options_from_quick_settings(self):
        """Quick settings' "All Config Options" closes the sheet and brings the options page on
        top; answers the page."""
        R = self.pyatspi
        self.go_to("Home")
        self.click(self.await_node("the home page's quick settings button", R.ROLE_PUSH_BUTTON,
                                   name="Link Settings"))
        self.click(self.await_node("the sheet's All Config Options", R.ROLE_PUSH_BUTTON,
                                   contains="All Config Options"))
        self.wait(lambda: self.find(R.ROLE_PUSH_BUTTON, contains="All Config Options") is None,
                  SHORT, "the quick-settings sheet to close")
        page = self.await_node("the options page on top", R.ROLE_FILLER, name="Config Options")
        self.await_node("the options page's first tile", R.ROLE_PUSH_BUTTON, name="Log Level",
                        root=page)
        return page

    def leave_options_page(self, page):
        """The options page's Back returns to the home page the sheet was opened from."""
        R = self.pyatspi
        self.click(self.await_node("the options page's Back", R.ROLE_PUSH_BUTTON, name="Back",
                                   root=page))
        self.await_node("the home page again", R.ROLE_PUSH_BUTTON, name="Link Settings")

    def options_from_quick_settings(self):
        page = self.open_options_from_quick_settings()
        self.screenshot("options-from-quick-settings")
        self.leave_options_page(page)
        self.circle(self.t_tap, "the connection button after the options page")

    def focused(self, root):
        """The shown node of `root` that has the keyboard focus, if any."""
        for node in self.find_all(root=root):
            if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                return node
        return None

    def tab_to(self, page, first, name):
        """Gives the keyboard focus to the tile `first` of `page`, then presses Tab until the
        tile `name` has it (the page scrolls it into view, so it is among the shown nodes);
        answers that tile."""
        R = self.pyatspi
        self.activate_window()
        start = self.await_node("the tile %r" % first, R.ROLE_PUSH_BUTTON, name=first, root=page)
        start.queryComponent().grabFocus()
        self.wait(lambda: start.getState().contains(R.STATE_FOCUSED), SHORT,
                  "focus on the tile %r" % first)
        seen = []
        for _ in range(60):
            node = self.focused(page)
            seen.append(self.clean(node.get_name()) if node is not None else "(none shown)")
            if node is not None and seen[-1] == name:
                return node
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], check=True,
                           timeout=SHORT)
            # The focus moves on at once; a few seconds is room for a loaded machine.
            self.wait(lambda: self.focused(page) not in (None, node), 5, "",
                      raise_on_timeout=False)
        self.fail("the tile %r never took the focus by Tab from %r; the focus went to %s" %
                  (name, first, ", ".join(seen)))

    def change_mixed_port(self):
        """On the options page from quick settings, a keyboard user tabs to the Mixed Port tile
        and enters a free port the run picked in its dialog; the tile and the stored options
        show it."""
        R = self.pyatspi
        page = self.open_options_from_quick_settings()
        tile = self.tab_to(page, "Log Level", "Mixed Port")
        self.screenshot("options-mixed-port-focused")
        new_port = free_port()
        self.click(tile)
        dialog = self.await_node("the Mixed Port dialog", R.ROLE_DIALOG, name="Mixed Port")
        field = self.await_node("the dialog's port field", R.ROLE_TEXT, root=dialog)
        field.queryEditableText().setTextContents(str(new_port))
        self.wait(lambda: field.queryText().getText(0, -1) == str(new_port), SHORT,
                  "the new port in the dialog's field")
        self.screenshot("options-mixed-port-dialog")
        self.click(self.await_node("the dialog's OK", R.ROLE_PUSH_BUTTON, name="OK",
                                   enabled=True, root=dialog))
        self.wait(lambda: self.find(R.ROLE_DIALOG, name="Mixed Port") is None, SHORT,
                  "the Mixed Port dialog to close")
        self.wait(lambda: json.load(open(self.prefs_file())).get("vexlane.mixed-port") ==
                  new_port, SHORT, "mixed port %d in the stored options" % new_port)
        self.screenshot("options-mixed-port-changed")
        self.leave_options_page(page)
        return new_port

    def change_language(self):
        R = self.pyatspi
        self.go_to("Settings")
        tile = self.await_node("the language tile", R.ROLE_PUSH_BUTTON, contains="Language")
        self.screenshot("settings")
        self.click(tile)
        other = self.await_node("the language choice", R.ROLE_RADIO_BUTTON, name="Français")
        self.screenshot("language-choice")
        self.click(other)
        self.await_node("the navigation in French", R.ROLE_PUSH_BUTTON, name="Accueil")
        self.screenshot("french")
        tile = self.await_node("the language tile in French", R.ROLE_PUSH_BUTTON,
                               contains="Langue")
        self.click(tile)
        self.click(self.await_node("English in the choice", R.ROLE_RADIO_BUTTON, name="English"))
        self.await_node("the navigation in English", R.ROLE_PUSH_BUTTON, name="Home")
        self.screenshot("english-again")

    def activate_window(self):
        """Gives the app's main window the keyboard (the window manager's activation)."""
        def window():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                    str(self.app_proc.pid), "--name", "^Vexlane$"],
                                   capture_output=True, text=True, timeout=SHORT)
            return found.stdout.split()
        ids = self.wait(window, SHORT, "app's window on the X display")
        subprocess.run(["xdotool", "windowactivate", "--sync", ids[0]], check=True,
                       timeout=SHORT)

    def quit_app(self):
        R = self.pyatspi
        self.activate_window()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], timeout=SHORT)
        exit_button = self.await_node("the closing dialog's Exit", R.ROLE_PUSH_BUTTON,
                                      name="Exit")
        self.screenshot("closing-dialog")
        self.click(exit_button)
        try:
            status = self.app_proc.wait(LONG)
        except subprocess.TimeoutExpired:
            self.fail("the app still runs %d s after Exit" % LONG)
        if status != 0:
            self.fail("the app ended with status %d" % status)
        left = self.wait(lambda: not self.marked(self.app_mark), SHORT,
                         "end of every process the app started", raise_on_timeout=False,
                         watch_app=False)
        if left is None:
            names = []
            for pid in self.marked(self.app_mark):
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        names.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode()))
                except OSError:
                    pass
            if names:
                self.fail("still running after quitting: " + "; ".join(names))
        if not self.mixed_port_closed():
            self.fail("the mixed port still listens after quitting")

    def keep_logs(self):
        for name in os.listdir(self.dir):
            if name.endswith(".log"):
                shutil.copy(os.path.join(self.dir, name), os.path.join(self.artifacts, name))
        if os.path.exists(self.app_log()):
            shutil.copy(self.app_log(), os.path.join(self.artifacts, "app.log"))


def run_journey(journey_class, name, write_app_files):
    """Parses the command line, runs a journey of `journey_class` from its display to its last
    step, and reports it: on a failure a screenshot and what the window shows; the logs are kept
    either way. Answers the process's exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args = parser.parse_args()
    for program in ("Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "ss-server", "curl"):
        if shutil.which(program) is None:
            print("%s is missing (scripts/install-deps test installs it)" % program)
            return 1
    journey = journey_class(args.build_dir)
    status = 0
    try:
        journey.start_display()
        journey.start_session_bus()
        journey.start_window_manager()
        journey.connect_tree()
        journey.start_web()
        journey.start_servers()
        journey.start_fake_service()
        if write_app_files:
            journey.write_app_files()
        journey.run()
        print("%s: every step passed" % name)
    except StepFailure as e:
        print("FAILED: %s" % e, flush=True)
        status = 1
    except Exception:
        print("FAILED in step '%s':" % journey.step_name, flush=True)
        traceback.print_exc()
        status = 1
    finally:
        if status != 0:
            try:
                journey.screenshot("failure")
                if journey.app is not None:
                    print("shown at the failure:\n" + journey.shown(), flush=True)
            except Exception:
                pass
        journey.stop_all()
        journey.keep_logs()
        shutil.rmtree(journey.dir, ignore_errors=True)
    return status


def main():
    return run_journey(Journey, "journey", write_app_files=True)


if __name__ == "__main__":
    sys.exit(main())
