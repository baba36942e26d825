#!/usr/bin/env python3
"""The soak: the whole service on loopback for MINUTES minutes, with people,
bots and faults on a schedule, and the checks that it holds up.

    bench/soak.sh [MINUTES]        (default 60; 3 compresses the schedule)

Starts a Redis master with a replica and three sentinels, the stand-in WAF,
two glyphgate instances (on the sentinels) behind nginx, then runs:
  people  the whole road (/index, /get, sometimes /audio, the answer read from
          Redis as their eyes, the proof of work the page asks for, /check,
          the redirect), a share of them answering wrong, three of them
          behind one shared address;
  bots    blind guessers, /get hammerers, dribbling connections, header
          floods, bodies over the limit, pipelined garbage;
  faults  the master killed (the sentinels promote the replica) and brought
          back as a replica; Redis stopped (SIGSTOP) past redis_timeout_ms;
          the WAF hung, then answering 500, then healed; one instance's log
          disk (a small tmpfs) filled and freed; one instance restarted with
          SIGTERM under load.
Every loop is bounded in time and stops by itself; every process started
here is stopped by its PID. Prints a table per minute and the checks, writes
everything to $SOAK_JSON (default soak.json) and exits 1 when a check
fails.
"""
import base64
import collections
import ctypes
import hashlib
import http.client
import json
import os
import random
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BIN = os.environ.get("BIN", os.path.join(BUILD, "glyphgate"))
WAF_BIN = os.path.join(BUILD, "glyphgate-standin-waf")
MASTER_NAME = "mymaster"
BASE = "/captcha"
REDIS_TIMEOUT_MS = 400
WAF_TIMEOUT_MS = 1500
HEADER_TIMEOUT_S = 5
CAPTCHA_EXPIRE_S = 60
LIMIT_WINDOW_S = 120
# The longest a key may live: captchas and their work 60 s, limits' windows
# 120 s.
MAX_TTL_S = max(CAPTCHA_EXPIRE_S, LIMIT_WINDOW_S, 60)
REQUEST_DEADLINE_S = 20.0  # no reply within it: a hang
ALPHABET = "AaCcDdEeFfGgHhJjKkLMmNnPpQqRrSsTtUuVvWwXxYtZ012346789"  # captcha/rand.h
T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def log(msg):
    print(f"[soak {now():7.1f}s] {msg}", flush=True)


# ---------------------------------------------------------------- processes

_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def _die_with_parent():
    # A soak killed from outside (a test's time-out) takes its servers along.
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Procs:
    """Every child, stopped by its PID when the soak ends."""

    def __init__(self):
        self.children = []
        self.mounts = []

    def spawn(self, args, cwd=None, stdout=None, stderr=None, stdin=subprocess.DEVNULL):
        p = subprocess.Popen(args, cwd=cwd, stdout=stdout or subprocess.DEVNULL,
                             stderr=stderr or subprocess.DEVNULL, stdin=stdin,
                             preexec_fn=_die_with_parent)
        self.children.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, limit=30.0):
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
        try:
            p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=10)
            return False
        return True

    def stop_all(self):
        for p in reversed(self.children):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    os.kill(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.children):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        for m in self.mounts:
            subprocess.run(["umount", "-l", m], stderr=subprocess.DEVNULL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_accepting(port, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---------------------------------------------------------------- Redis (RESP)

def resp(port, *args, timeout=2.0):
    """One command on a fresh connection; the reply as Python values (an
    error reply raises)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        f = s.makefile("rb")

        def read():
            line = f.readline()
            if not line:
                raise OSError("closed")
            kind, rest = line[:1], line[1:-2]
            if kind == b"+":
                return rest.decode()
            if kind == b"-":
                raise RuntimeError(rest.decode())
            if kind == b":":
                return int(rest)
            if kind == b"$":
                n = int(rest)
                if n < 0:
                    return None
                data = f.read(n + 2)[:-2]
                return data.decode("latin-1")
            if kind == b"*":
                n = int(rest)
                return None if n < 0 else [read() for _ in range(n)]
            raise OSError("bad reply")

        return read()


class Store:
    """Redis: a master, a replica and three sentinels."""

    def __init__(self, procs, work):
        self.procs = procs
        self.dir = os.path.join(work, "redis")
        os.makedirs(self.dir)
        self.redis = {}  # port -> Popen
        self.ports = [free_port(), free_port()]
        self.sentinel_ports = [free_port() for _ in range(3)]
        self.lock = threading.Lock()
        self._master = self.ports[0]
        self.start_redis(self.ports[0])
        self.start_redis(self.ports[1], replica_of=self.ports[0])
        self.wait(lambda: "master_link_status:up" in resp(self.ports[1], "INFO", "replication"),
                  "replica in sync")
        for p in self.sentinel_ports:
            conf = os.path.join(self.dir, f"sentinel-{p}.conf")
            with open(conf, "w") as f:
                f.write(f"port {p}\nbind 127.0.0.1\ndaemonize no\ndir {self.dir}\n"
                        f"sentinel monitor {MASTER_NAME} 127.0.0.1 {self.ports[0]} 2\n"
                        f"sentinel down-after-milliseconds {MASTER_NAME} 2000\n"
                        f"sentinel failover-timeout {MASTER_NAME} 10000\n"
                        f"sentinel parallel-syncs {MASTER_NAME} 1\n")
            self.procs.spawn(["redis-sentinel", conf, "--logfile",
                              os.path.join(self.dir, f"sentinel-{p}.log")])
        for p in self.sentinel_ports:
            self.wait(lambda p=p: self._sentinel_ready(p), f"sentinel {p}")

    def _sentinel_ready(self, port):
        m = resp(port, "SENTINEL", "master", MASTER_NAME)
        d = dict(zip(m[::2], m[1::2]))
        return d.get("num-slaves") == "1" and d.get("num-other-sentinels") == "2"

    @staticmethod
    def wait(cond, what, limit=60.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                if cond():
                    return
            except (OSError, RuntimeError, ValueError):
                pass
            time.sleep(0.05)
        raise RuntimeError(f"soak: no {what} within {limit:.0f} s")

    def start_redis(self, port, replica_of=None):
        args = ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", self.dir,
                "--dbfilename", f"dump-{port}.rdb", "--save", "", "--appendonly", "no",
                "--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "0",
                "--daemonize", "no", "--logfile", os.path.join(self.dir, f"redis-{port}.log")]
        if replica_of:
            args += ["--replicaof", "127.0.0.1", str(replica_of)]
        self.redis[port] = self.procs.spawn(args)
        self.wait(lambda: resp(port, "PING") == "PONG", f"redis-server on {port}")

    def sentinels(self):
        return ",".join(f"127.0.0.1:{p}" for p in self.sentinel_ports)

    def master(self):
        """The port the sentinels name, once it says master itself."""
        for p in self.sentinel_ports:
            try:
                addr = resp(p, "SENTINEL", "get-master-addr-by-name", MASTER_NAME, timeout=1)
                port = int(addr[1])
                role = resp(port, "ROLE", timeout=1)
                if role and role[0] == "master":
                    with self.lock:
                        self._master = port
                    return port
            except (OSError, RuntimeError, TypeError, ValueError, IndexError):
                continue
        return None

    def known_master(self):
        with self.lock:
            return self._master

    def pid(self, port):
        return self.redis[port].pid

    def get(self, key):
        port = self.known_master()
        try:
            return resp(port, "GET", key, timeout=1)
        except (OSError, RuntimeError):
            port = self.master()
            if port is None:
                raise
            return resp(port, "GET", key, timeout=1)


# ---------------------------------------------------------------- the service

class Instance:
    def __init__(self, procs, work, name, store, waf_port, tmpfs_logs):
        self.procs = procs
        self.name = name
        self.dir = os.path.join(work, name)
        self.port = free_port()
        self.metrics_port = free_port()
        self.logs = os.path.join(self.dir, "logs")
        os.makedirs(self.logs)
        self.tmpfs = False
        if tmpfs_logs:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", self.logs],
                               stderr=subprocess.PIPE, text=True)
            self.tmpfs = r.returncode == 0
            self.mount_error = r.stderr.strip()
            if self.tmpfs:
                procs.mounts.append(self.logs)
        shutil.copytree(os.path.join(ROOT, "deploy", "tpl"), os.path.join(self.dir, "tpl"))
        shutil.copytree(os.path.join(ROOT, "deploy", "fonts"), os.path.join(self.dir, "fonts"))
        conf = {
            "listen": f"127.0.0.1:{self.port}",
            "metrics_listen": f"127.0.0.1:{self.metrics_port}",
            "redis_sentinels": store.sentinels(),
            "redis_sentinel_master": MASTER_NAME,
            "redis_timeout_ms": REDIS_TIMEOUT_MS,
            "waf_undirect_api": f"http://127.0.0.1:{waf_port}/api/unredirect_ip",
            "waf_undirect_api_user": "soak",
            "waf_undirect_api_token": "soak-token",
            "waf_timeout_ms": WAF_TIMEOUT_MS,
            "base_url": BASE,
            "log_level": "debug",
            "log_file": "logs/glyphgate.log",
            "log_rotate_size": 8,
            "log_rotate_keep": 0,
            "redirect_sleep": 1,
            "captcha_expire_second": CAPTCHA_EXPIRE_S,
            "trusted_proxies": "127.0.0.1",
            "return_hosts": "localhost",
            "limit_issue_per_minute": 120,
            # Three people share an address: at one wrong answer in ten
            # and a captcha every few seconds each, they stay well below.
            "limit_wrong_per_window": 20,
            "limit_window_second": LIMIT_WINDOW_S,
            "limit_pow_step_bits": 1,
            "limit_pow_max_bits": 4,
            "limit_draws_per_captcha": 3,
            "pow_algorithm": "argon2id",
            "pow_difficulty": 0,
            "pow_memory_kib": 256,
            "header_timeout_second": HEADER_TIMEOUT_S,
            "idle_timeout_second": 15,
            "max_connections": 400,
        }
        with open(os.path.join(self.dir, "glyphgate.conf"), "w") as f:
            for k, v in conf.items():
                f.write(f"{k} = {v}\n")
        self.proc = None
        self.pids = []  # (pid, started at)

    def start(self):
        self.stderr = open(os.path.join(self.dir, f"stderr-{len(self.pids)}.log"), "w")
        # Standard output carries every record too; the file is what is checked.
        self.proc = self.procs.spawn([BIN], cwd=self.dir, stderr=self.stderr)
        self.pids.append((self.proc.pid, now()))
        ok = wait_accepting(self.port) and wait_accepting(self.metrics_port)
        if not ok or self.proc.poll() is not None:
            raise RuntimeError(f"soak: instance {self.name} did not start (see {self.dir})")

    def log_files(self):
        return sorted(os.path.join(self.logs, f) for f in os.listdir(self.logs)
                      if f.startswith("glyphgate.log"))


def scrape(port, timeout=3.0):
    """The instance's metrics as {(name, labels): value}."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r"^([a-zA-Z_:][\w:]*)(\{[^}]*\})?\s+(\S+)$", line)
        if m:
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def metric(scraped, name, **labels):
    total = 0.0
    for (n, lab), v in scraped.items():
        if n != name:
            continue
        if all(f'{k}="{val}"' in lab for k, val in labels.items()):
            total += v
    return total


def start_nginx(procs, work, upstreams):
    d = os.path.join(work, "nginx")
    os.makedirs(d)
    port = free_port()
    with open(os.path.join(ROOT, "deploy", "nginx", "glyphgate.conf")) as f:
        block = f.read()
    block = block.replace("listen 80;", f"listen 127.0.0.1:{port};")
    block = block.replace("http://127.0.0.1:8080", "http://glyphgate_instances")
    # Where a released visitor is sent back to.
    block = block.replace("    location /captcha/ {",
                          "    location = /back {\n        return 200 \"back\\n\";\n    }\n\n"
                          "    location /captcha/ {", 1)
    ups = "upstream glyphgate_instances {\n" + "".join(
        f"  server 127.0.0.1:{p};\n" for p in upstreams) + "}\n"
    conf = (f"daemon off;\nmaster_process off;\nerror_log {d}/error.log;\npid {d}/nginx.pid;\n"
            f"events {{ worker_connections 1024; }}\nhttp {{\n access_log off;\n")
    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        conf += f" {t}_temp_path {d}/{t};\n"
    conf += ups + block + "}\n"
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(conf)
    procs.spawn(["/usr/sbin/nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e",
                 os.path.join(d, "error.log")])
    if not wait_accepting(port):
        raise RuntimeError(f"soak: nginx did not start (see {d}/error.log)")
    return port


class Waf:
    """The stand-in WAF; its "released"/"refused" lines are read as they
    come, with the time they came."""

    def __init__(self, procs, work):
        self.port = free_port()
        self.proc = procs.spawn(
            [WAF_BIN, "--listen", f"127.0.0.1:{self.port}", "--user", "soak", "--token",
             "soak-token"], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
            stderr=open(os.path.join(work, "waf.err"), "w"))
        self.lines = []  # (time, word, ip)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not wait_accepting(self.port):
            raise RuntimeError("soak: the stand-in WAF did not start")

    def _read(self):
        for raw in self.proc.stdout:
            parts = raw.decode(errors="replace").split()
            if len(parts) == 2 and parts[0] in ("released", "refused"):
                with self.lock:
                    self.lines.append((now(), parts[0], parts[1]))

    def set_mode(self, mode):
        self.proc.stdin.write((mode + "\n").encode())
        self.proc.stdin.flush()

    def released(self):
        with self.lock:
            return [(t, ip) for t, w, ip in self.lines if w == "released"]


# ---------------------------------------------------------------- proof of work

_argon2 = None


def argon2id(password, salt, memory_kib):
    global _argon2
    if _argon2 is None:
        lib = ctypes.CDLL("libargon2.so.1")
        lib.argon2id_hash_raw.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                          ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        _argon2 = lib
    out = ctypes.create_string_buffer(32)
    rc = _argon2.argon2id_hash_raw(6, memory_kib, 1, password, len(password), salt, len(salt),
                                   out, 32)
    if rc != 0:
        raise RuntimeError(f"argon2id_hash_raw: {rc}")
    return out.raw


def leading_zero_bits_at_least(digest, bits):
    return int.from_bytes(digest, "big") >> (len(digest) * 8 - bits) == 0


def solve_pow(hash_, bits, algorithm, memory_kib, give_up):
    """The nonce the page's script would post, or None past `give_up`."""
    if bits <= 0:
        return ""
    nonce = random.randrange(1 << 40)
    while now() < give_up:
        text = str(nonce).encode()
        if algorithm == "argon2id":
            digest = argon2id(text, b"glyphgate:" + hash_.encode(), memory_kib)
        else:
            digest = hashlib.sha256(hash_.encode() + b":" + text).digest()
        if leading_zero_bits_at_least(digest, bits):
            return text.decode()
        nonce += 1
    return None


# ---------------------------------------------------------------- what clients saw

class Record:
    """Every request a client made, and every person's attempt."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # dicts: t0, t1, who, ip, route, status, body, hash
        self.attempts = []  # dicts: see Person.attempt
        self.raw = []       # raw-socket bots: t0, t1, kind, first line, closed
        self.guesses = []   # blind guesses sent back: t, ip, hash, the answer stored

    def request(self, **r):
        with self.lock:
            self.requests.append(r)

    def attempt(self, a):
        with self.lock:
            self.attempts.append(a)

    def raw_result(self, **r):
        with self.lock:
            self.raw.append(r)

    def guess_passed(self, **g):
        with self.lock:
            self.guesses.append(g)


def route_of(path):
    p = path[len(BASE):] if path.startswith(BASE) else path
    p = p.split("?", 1)[0].lstrip("/")
    return p if p in ("index", "create", "get", "audio", "check") else "other"


class Client:
    """One HTTP request per connection, from a loopback source address of
    its own (nginx passes it on as X-Real-IP)."""

    def __init__(self, record, who, ip, port):
        self.record, self.who, self.ip, self.port = record, who, ip, port

    def send(self, method, path, body=None, headers=None):
        t0 = now()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_DEADLINE_S,
                                          source_address=(self.ip, 0))
        status, data, hdrs = 0, b"", {}
        try:
            h = dict(headers or {})
            if body is not None:
                h["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read(1 << 20)
            status, hdrs = r.status, {k.lower(): v for k, v in r.getheaders()}
        except socket.timeout:
            status = -1  # no reply within the deadline
        except (OSError, http.client.HTTPException):
            status = -2  # connection failed or broken
        finally:
            conn.close()
        t1 = now()
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        if body:
            q.update(urllib.parse.parse_qs(body))
        hash_ = q.get("hash", [None])[0]
        text = data[:64].decode("latin-1") if not data.startswith((b"\xff\xd8", b"RIFF")) else ""
        self.record.request(t0=t0, t1=t1, who=self.who, ip=self.ip, route=route_of(path),
                            status=status, body=text.strip(), hash=hash_,
                            location=hdrs.get("location", ""), size=len(data),
                            ctype=hdrs.get("content-type", ""))
        return status, data, hdrs


HASH_RE = re.compile(r'name="hash" value="([^"]+)"')
POW_RE = re.compile(r'data-pow-bits="(\d*)"\s+data-pow-algorithm="([^"]*)"\s+'
                    r'data-pow-memory-kib="(\d+)"')


class Person(threading.Thread):
    """A visitor's whole road, over and over until the end."""

    def __init__(self, n, ip, record, store, front_port, end, wrong_share):
        super().__init__(daemon=True)
        self.n, self.ip, self.store, self.end = n, ip, store, end
        self.front = front_port
        self.client = Client(record, "person", ip, front_port)
        self.record = record
        self.wrong_share = wrong_share
        self.rng = random.Random(n)
        self.back = f"http://localhost:{front_port}/back?p={n}"
        self.from_ = base64.urlsafe_b64encode(self.back.encode()).decode()

    def run(self):
        index_path = f"{BASE}/index?from={urllib.parse.quote(self.from_)}"
        while now() < self.end:
            next_index = self.attempt(index_path)
            index_path = next_index or f"{BASE}/index?from={urllib.parse.quote(self.from_)}"
            time.sleep(self.rng.uniform(2.0, 5.0))  # reading, typing

    def retrying(self, fn, statuses=(503,), limit=12.0):
        """Sends again after Retry-After while the reply is one of
        `statuses`, for at most `limit` seconds, as a person pressing reload."""
        give_up = now() + limit
        while True:
            status, data, hdrs = fn()
            if status not in statuses or now() > give_up or now() > self.end:
                return status, data, hdrs
            time.sleep(float(hdrs.get("retry-after", "1") or 1))

    def attempt(self, index_path):
        a = {"person": self.n, "ip": self.ip, "t0": now(), "right": None, "outcome": None,
             "bits": 0}
        try:
            return self._attempt(index_path, a)
        finally:
            a["t1"] = now()
            self.record.attempt(a)

    def _attempt(self, index_path, a):
        status, page, hdrs = self.retrying(lambda: self.client.send("GET", index_path),
                                           (503, 429), limit=30.0)
        if status != 200:
            a["outcome"] = f"index {status}"
            return None
        page = page.decode(errors="replace")
        m = HASH_RE.search(page)
        p = POW_RE.search(page)
        if not m:
            a["outcome"] = "index without a form"
            return None
        hash_ = m.group(1)
        a["hash"] = hash_
        # No pow field: the captcha asks for no work.
        bits = int(p.group(1) or 0) if p else 0
        a["bits"] = bits
        status, img, hdrs = self.retrying(lambda: self.client.send("GET", f"{BASE}/get?hash={hash_}"))
        if status != 200 or not img.startswith(b"\xff\xd8"):
            a["outcome"] = f"get {status}"
            return None
        if self.rng.random() < 0.3:
            status, wav, _ = self.retrying(
                lambda: self.client.send("GET", f"{BASE}/audio?hash={hash_}"))
            if status != 200 or not wav.startswith(b"RIFF"):
                a["outcome"] = f"audio {status}"
                return None
        # The person reads the picture: the answer as stored.
        answer = None
        give_up = now() + 15
        while now() < give_up:
            try:
                answer = self.store.get(hash_)
                a["read_at"] = now()
                break
            except (OSError, RuntimeError, TypeError):
                time.sleep(0.3)
        else:
            a["outcome"] = "could not read"
            return None
        if answer is None:
            a["outcome"] = "issued but not stored"
            return None
        right = self.rng.random() >= self.wrong_share
        a["right"] = right
        value = answer if right else answer[::-1] + "x"
        nonce = solve_pow(hash_, bits, p.group(2) if p else "", int(p.group(3)) if p else 0,
                          now() + 60)
        if nonce is None:
            a["outcome"] = "proof of work not found"
            return None
        form = urllib.parse.urlencode({"hash": hash_, "from": self.from_, "value": value,
                                       "pow": nonce})
        a["posted"] = now()
        status, body, hdrs = self.retrying(
            lambda: self.client.send("POST", f"{BASE}/check", body=form), (503,), limit=20.0)
        a["checked"] = now()
        a["check_status"] = status
        loc = hdrs.get("location", "")
        if status != 302:
            a["outcome"] = f"check {status}"
            return None
        if loc == self.back:
            a["outcome"] = "pass"
            st, _, _ = self.client.send("GET", urllib.parse.urlsplit(loc).path + "?" +
                                        urllib.parse.urlsplit(loc).query)
            a["back"] = st
            return None
        if loc.startswith(f"{BASE}/index?"):
            a["outcome"] = "bounce"
            return loc
        a["outcome"] = f"check 302 to {loc[:60]}"
        return None


class Guesser(threading.Thread):
    """A bot posting "tttt" for captcha after captcha: the likeliest answer
    (lower-cased, "t" is 3 of the alphabet's 53 places), so about one
    captcha in 97,000 really is "tttt". The answer stored is read first, so
    that a guess sent back can be told apart: right by luck, or a wrong
    answer let through."""

    GUESS = "tttt"

    def __init__(self, ip, record, store, port, end):
        super().__init__(daemon=True)
        self.client = Client(record, "guesser", ip, port)
        self.ip, self.record, self.store, self.end = ip, record, store, end
        self.from_ = base64.urlsafe_b64encode(b"http://localhost/bot").decode()

    def run(self):
        while now() < self.end:
            status, body, _ = self.client.send("GET", f"{BASE}/create")
            hash_ = body.decode() if status == 200 else "AaCcDdEeFfGgHhJj"
            try:
                stored = self.store.get(hash_)
            except (OSError, RuntimeError, TypeError):
                stored = "(unread)"
            form = urllib.parse.urlencode({"hash": hash_, "value": self.GUESS, "from": self.from_})
            status, _, hdrs = self.client.send("POST", f"{BASE}/check", body=form)
            if status == 302 and not hdrs.get("location", "").startswith(f"{BASE}/index?"):
                self.record.guess_passed(t=round(now(), 1), ip=self.ip, hash=hash_, stored=stored)
            time.sleep(0.3)


class Hammerer(threading.Thread):
    """A bot drawing one captcha's picture again and again, and unknown ones."""

    def __init__(self, ip, record, port, end):
        super().__init__(daemon=True)
        self.client = Client(record, "hammerer", ip, port)
        self.end = end
        self.rng = random.Random(ip)

    def run(self):
        while now() < self.end:
            status, body, _ = self.client.send("GET", f"{BASE}/create")
            if status == 200:
                for _ in range(6):
                    self.client.send("GET", f"{BASE}/get?hash={body.decode()}")
                    time.sleep(0.2)
            unknown = "".join(self.rng.choice(ALPHABET) for _ in range(16))
            self.client.send("GET", f"{BASE}/get?hash={unknown}")
            time.sleep(1.0)


class RawBots(threading.Thread):
    """Connections that misbehave at the HTTP layer, straight at the
    instances: dribbling heads, header floods, bodies over the limit,
    pipelined garbage. Each must end with the server closing it (a refusal
    first where one is due) before its deadline."""

    KINDS = ("dribble", "flood", "big body", "garbage")

    def __init__(self, record, ports, end, counts):
        super().__init__(daemon=True)
        self.record, self.ports, self.end = record, ports, end
        self.counts = counts  # kind -> connections kept open at once
        self.sel = selectors.DefaultSelector()
        self.conns = {}
        self.rng = random.Random(7)
        self.n = 0

    def open(self, kind):
        self.n += 1
        port = self.ports()[self.n % 2]
        s = socket.socket()
        s.bind((f"127.0.3.{100 + self.KINDS.index(kind)}", 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        c = {"kind": kind, "t0": now(), "reply": b"", "sent": 0, "next": now() + 0.05,
             "deadline": now() + HEADER_TIMEOUT_S + 10}
        self.conns[s] = c
        self.sel.register(s, selectors.EVENT_READ)

    def close(self, s, closed):
        c = self.conns.pop(s)
        self.sel.unregister(s)
        s.close()
        first = c["reply"].split(b"\r\n", 1)[0].decode("latin-1")
        self.record.raw_result(t0=c["t0"], t1=now(), kind=c["kind"], first=first, closed=closed)

    def feed(self, s, c):
        kind, t = c["kind"], now()
        if t < c["next"]:
            return
        try:
            if kind == "dribble":
                s.send(f"GET {BASE}/index HTTP/1.1\r\n".encode() if c["sent"] == 0
                       else b"X-D%d: 1\r\n" % c["sent"])
                c["next"] = t + 2.0
            elif kind == "flood":
                if c["sent"] == 0:
                    s.send(f"GET {BASE}/index HTTP/1.1\r\n".encode())
                s.send(b"X-Flood: " + b"a" * 8000 + b"\r\n")
                c["next"] = t + 0.2
            elif kind == "big body":
                if c["sent"] == 0:
                    s.send(f"POST {BASE}/check HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           f"application/x-www-form-urlencoded\r\nContent-Length: 70000\r\n\r\n"
                           .encode())
                else:
                    s.send(b"a" * 8192)
                c["next"] = t + 0.2
            else:
                if c["sent"] == 0:
                    junk = bytes(self.rng.randrange(1, 256) for _ in range(200))
                    s.send(b"BREW /pot HTCPCP/9.9\r\n\r\n" * 3 + junk + b"\r\n\r\n")
                c["next"] = t + 60
            c["sent"] += 1
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            c["next"] = t + 60  # the server closed; the read below sees it

    def run(self):
        while now() < self.end:
            for kind, n in self.counts.items():
                while sum(1 for c in self.conns.values() if c["kind"] == kind) < n:
                    self.open(kind)
            for s, c in list(self.conns.items()):
                if now() > c["deadline"]:
                    self.close(s, False)  # still open past its deadline: a hang
                else:
                    self.feed(s, c)
            for key, _ in self.sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    if len(self.conns[s]["reply"]) < 4096:
                        self.conns[s]["reply"] += data
                else:
                    self.close(s, True)
            time.sleep(0.05)
        for s in list(self.conns):
            self.close(s, None)  # the run ended first: neither


# ---------------------------------------------------------------- faults

class Faults:
    def __init__(self, store, waf, instances, procs, front_port):
        self.store, self.waf, self.instances = store, waf, instances
        self.procs = procs
        self.front = front_port
        self.windows = []  # dicts: name, start, end, note
        self.scrapes_before_stop = []  # (time, pid, scraped) of a stopped instance
        self.stopped_at = []  # when each stopped instance had exited
        self.notes = []

    def window(self, name, start, end, note=""):
        self.windows.append({"name": name, "start": start, "end": end, "note": note})
        log(f"fault {name}: {start:.1f}-{end:.1f} s {note}")

    def kill_master(self, hold):
        old = self.store.master() or self.store.known_master()
        start = now()
        os.kill(self.store.pid(old), signal.SIGKILL)
        self.store.redis[old].wait(timeout=10)
        promoted = None
        give_up = now() + 60
        while now() < give_up:
            m = self.store.master()
            if m and m != old:
                promoted = m
                break
            time.sleep(0.1)
        note = f"promoted after {now() - start:.1f} s" if promoted else "no promotion within 60 s"
        time.sleep(hold)
        if promoted:
            self.store.start_redis(old, replica_of=promoted)
        self.window("master killed", start, now(), note)
        return promoted is not None

    def stop_redis(self, seconds):
        port = self.store.master() or self.store.known_master()
        pid = self.store.pid(port)
        start = now()
        os.kill(pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(pid, signal.SIGCONT)
        self.window("redis stopped", start, now(), f"SIGSTOP {seconds:.1f} s")

    def waf_faults(self, seconds):
        start = now()
        self.waf.set_mode("hang")
        time.sleep(seconds)
        self.waf.set_mode("error")
        time.sleep(seconds)
        self.waf.set_mode("ok")
        self.window("waf hung, then 500", start, now(), f"{seconds:.0f} s each")

    def fill_log_disk(self, seconds):
        a = self.instances[0]
        if not a.tmpfs:
            self.notes.append(f"log disk not filled: no tmpfs ({a.mount_error})")
            return
        filler = os.path.join(a.logs, "filler")
        start = now()
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        time.sleep(seconds)
        os.remove(filler)
        self.window("log disk full", start, now(), f"instance {a.name}")

    def restart_instance(self):
        b = self.instances[1]
        start = now()
        try:
            self.scrapes_before_stop.append((now(), b.pids[-1][0], scrape(b.metrics_port)))
        except OSError as e:
            self.notes.append(f"no scrape before the restart: {e}")
        clean = self.procs.stop(b.proc, signal.SIGTERM, limit=30)
        stopped = now()
        self.stopped_at.append(stopped)
        code = b.proc.returncode
        b.start()
        self.window("instance restarted", start, now(),
                    f"{b.name} exit {code} after {stopped - start:.1f} s")
        return clean and code == 0


# ---------------------------------------------------------------- sampling

def proc_stats(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            st = dict(line.split(":", 1) for line in f if ":" in line)
        return {"rss_kib": int(st["VmRSS"].split()[0]), "threads": int(st["Threads"]),
                "fds": len(os.listdir(f"/proc/{pid}/fd"))}
    except (OSError, KeyError, ValueError):
        return None


class Sampler(threading.Thread):
    def __init__(self, instances, store, end, every):
        super().__init__(daemon=True)
        self.instances, self.store, self.end, self.every = instances, store, end, every
        self.samples = []  # dicts: t, per instance stats, keys
        self.dropped = []  # (t, instance, pid, value)
        self.ttl_scans = []  # (t, keys, without ttl, longest ttl)
        self.last_scan = -1e9

    def run(self):
        while now() < self.end:
            s = {"t": now()}
            for inst in self.instances:
                pid = inst.proc.pid
                st = proc_stats(pid)
                if st:
                    st["pid"] = pid
                    s[inst.name] = st
                try:
                    m = scrape(inst.metrics_port, timeout=2)
                    self.dropped.append((now(), inst.name, pid,
                                         metric(m, "glyphgate_log_records_dropped_total")))
                except OSError:
                    pass
            try:
                s["keys"] = resp(self.store.known_master(), "DBSIZE", timeout=1)
            except (OSError, RuntimeError):
                pass
            self.samples.append(s)
            if now() - self.last_scan > 30:
                self.last_scan = now()
                self.scan_ttls()
            time.sleep(self.every)

    def scan_ttls(self):
        port = self.store.known_master()
        try:
            cursor, keys = "0", []
            while True:
                cursor, batch = resp(port, "SCAN", cursor, "COUNT", 1000, timeout=2)
                keys += batch
                if cursor == "0" or len(keys) > 200000:
                    break
            no_ttl, longest = [], 0
            for k in keys:
                ttl = resp(port, "TTL", k, timeout=2)
                if ttl == -1:
                    no_ttl.append(k)
                longest = max(longest, ttl)
            self.ttl_scans.append((now(), len(keys), no_ttl[:10], longest))
        except (OSError, RuntimeError, TypeError, ValueError):
            pass


# ---------------------------------------------------------------- checks

def slope_per_10min(points):
    """Least-squares slope of (t seconds, v) in v per 10 minutes."""
    if len(points) < 3:
        return None
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    if var == 0:
        return None
    return sum((t - mt) * (v - mv) for t, v in points) / var * 600


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    duration = minutes * 60
    for tool in ("redis-server", "redis-sentinel", "/usr/sbin/nginx"):
        if not shutil.which(tool):
            sys.exit(f"soak: {tool} is missing (scripts/setup.sh build)")
    for b in (BIN, WAF_BIN):
        if not os.access(b, os.X_OK):
            sys.exit(f"soak: {b} is missing (cmake --build build --target glyphgate "
                     "glyphgate-standin-waf)")
    if not os.path.exists(os.path.join(ROOT, "deploy", "fonts")):
        sys.exit("soak: deploy/fonts is missing (scripts/setup.sh build)")
    work = tempfile.mkdtemp(prefix="glyphgate-soak.")
    procs = Procs()
    stopping = []

    def on_signal(sig, _):
        stopping.append(sig)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    report = {"minutes": minutes, "checks": []}
    try:
        ok = run(minutes, duration, work, procs, report)
    except KeyboardInterrupt:
        ok = False
        print("soak: stopped by a signal", flush=True)
    finally:
        procs.stop_all()
    out = os.environ.get("SOAK_JSON", os.path.join(os.getcwd(), "soak.json"))
    with open(out, "w") as f:
        json.dump(report, f, indent=1)
    print(f"soak: report in {out}; work directory {work}", flush=True)
    if ok:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


def run(minutes, duration, work, procs, report):
    log(f"starting the stack in {work}")
    store = Store(procs, work)
    waf = Waf(procs, work)
    instances = [Instance(procs, work, name, store, waf.port, tmpfs_logs=(name == "a"))
                 for name in ("a", "b")]
    for inst in instances:
        inst.start()
    front = start_nginx(procs, work, [i.port for i in instances])
    record = Record()
    start = now()
    end = start + duration
    log(f"running {minutes:g} min: nginx on {front}, instances {[i.port for i in instances]}")

    threads = []
    for n in range(6):
        threads.append(Person(n, f"127.0.1.{n + 1}", record, store, front, end, 0.1))
    for n in range(6, 9):  # behind one address
        threads.append(Person(n, "127.0.2.1", record, store, front, end, 0.1))
    threads += [Guesser("127.0.3.1", record, store, front, end),
                Guesser("127.0.3.2", record, store, front, end),
                Hammerer("127.0.3.3", record, front, end)]
    threads.append(RawBots(record, lambda: [i.port for i in instances], end,
                           {"dribble": 6, "flood": 1, "big body": 1, "garbage": 1}))
    sampler = Sampler(instances, store, end, 5 if minutes <= 10 else 10)
    threads.append(sampler)
    for t in threads:
        t.start()

    # The schedule: each fault once per cycle, cycles spread over the run
    # after a quiet start, the last one ending well before the end.
    faults = Faults(store, waf, instances, procs, front)
    cycles = max(1, int(minutes // 15))
    scale = min(1.0, max(0.25, minutes / 60))
    quiet = min(20.0, duration / 9)
    span = (duration - 2 * quiet) / cycles
    plan = [
        ("kill master", lambda: faults.kill_master(hold=max(5.0, 20 * scale))),
        ("stop redis", lambda: faults.stop_redis(max(3 * REDIS_TIMEOUT_MS / 1000, 1.5))),
        ("waf", lambda: faults.waf_faults(max(5.0, 20 * scale))),
        ("log disk", lambda: faults.fill_log_disk(max(8.0, 60 * scale))),
        ("restart", lambda: faults.restart_instance()),
    ]
    fault_ok = []
    for c in range(cycles):
        for k, (name, action) in enumerate(plan):
            at = start + quiet + c * span + k * span / len(plan)
            while now() < at:
                time.sleep(0.2)
            fault_ok.append((name, bool(action() is not False)))
    while now() < end:
        time.sleep(0.5)
    for t in threads:
        t.join(timeout=REQUEST_DEADLINE_S + 30)
    time.sleep(1.5)  # the last log records reach the files
    final = {}
    for inst in instances:
        final[inst.name] = scrape(inst.metrics_port)
    log("clients stopped; checking")
    return check(minutes, start, end, record, sampler, faults, fault_ok, waf, instances, final,
                 report)


def check(minutes, start, end, record, sampler, faults, fault_ok, waf, instances, final, report):
    checks = report["checks"]

    def add(name, ok, detail):
        checks.append({"check": name, "ok": bool(ok), "detail": detail})

    GRACE = 3.0  # after a fault's end, until the stack has settled
    windows = faults.windows

    def in_fault(t0, t1, names=None):
        return any(w["start"] - 0.5 <= t1 and t0 <= w["end"] + GRACE
                   for w in windows if names is None or w["name"] in names)

    reqs, attempts = record.requests, record.attempts
    people = [r for r in reqs if r["who"] == "person"]

    # Faults ran as planned.
    add("faults ran", all(ok for _, ok in fault_ok),
        "; ".join([f"{n}: {'ok' if ok else 'FAILED'}" for n, ok in fault_ok] + faults.notes))

    # People: right answers outside fault windows all pass (a right answer
    # whose next captcha asks more work than the one answered met a demand
    # that rose meanwhile on its shared address: not a pass, not a fault).
    quiet_right = []  # (t0, passed) of each right answer outside the faults
    by_person = {}
    for a in sorted(attempts, key=lambda a: a["t0"]):
        by_person.setdefault(a["person"], []).append(a)
    stale = 0
    right_quiet, right_quiet_passed, failures = 0, 0, []
    for lst in by_person.values():
        for i, a in enumerate(lst):
            if a.get("right") is not True or "posted" not in a:
                continue
            if in_fault(a["t0"], a["t1"]):
                continue
            nxt = lst[i + 1] if i + 1 < len(lst) else None
            if (a["outcome"] == "bounce" and a["ip"] == "127.0.2.1" and nxt
                    and nxt.get("bits", 0) > a["bits"]):
                stale += 1
                continue
            right_quiet += 1
            quiet_right.append((a["t0"], a["outcome"] == "pass"))
            if a["outcome"] == "pass":
                right_quiet_passed += 1
            else:
                failures.append(f"p{a['person']}@{a['t0']:.0f}s:{a['outcome']}")
    share = right_quiet_passed / right_quiet if right_quiet else 0.0
    add("right answers outside faults pass", right_quiet > 0 and right_quiet_passed == right_quiet,
        f"{right_quiet_passed}/{right_quiet} ({share:.1%}); demand rose meanwhile: {stale}; "
        f"failed: {failures[:8]}")
    wrong_passed = [a for a in attempts if a.get("right") is False and a["outcome"] == "pass"]
    add("no wrong answer passes", not wrong_passed, f"{len(wrong_passed)} wrong answers passed")
    back_bad = [a for a in attempts if a["outcome"] == "pass" and a.get("back") != 200]
    add("the redirect after a pass leads back", not back_bad, f"{len(back_bad)} did not")

    passes = sorted(a["checked"] for a in attempts if a["outcome"] == "pass")
    recovery = []
    for w in windows:
        nxt = [t for t in passes if t > w["end"]]
        recovery.append({"fault": w["name"], "end": round(w["end"], 1),
                         "next_pass_s": round(nxt[0] - w["end"], 2) if nxt else None})
    longest = max((r["next_pass_s"] for r in recovery if r["next_pass_s"] is not None), default=0)
    add("a pass follows every fault", all(r["next_pass_s"] is not None for r in recovery),
        f"longest from a fault's end to the next pass: {longest:.1f} s")
    report["recovery"] = recovery

    # Replies: no hang, and nothing but the allowed refusals.
    hangs = [r for r in reqs if r["status"] == -1]
    add("no reply past its deadline", not hangs,
        f"{len(hangs)} requests without a reply within {REQUEST_DEADLINE_S:.0f} s: "
        f"{[(r['route'], round(r['t0'])) for r in hangs[:8]]}")
    # The service's own deadlines (the store's, the WAF's, redirect_sleep)
    # bound every reply; the margin is for a loaded machine.
    reply_limit = 10.0
    slowest = {}
    for r in reqs:
        if r["status"] > 0:
            key = (r["route"], in_fault(r["t0"], r["t1"]))
            slowest[key] = max(slowest.get(key, 0.0), r["t1"] - r["t0"])
    slow = [r for r in reqs if r["status"] > 0 and r["t1"] - r["t0"] > reply_limit]
    add(f"every reply within {reply_limit:.0f} s", not slow,
        f"{len(slow)} slower; slowest by route (during faults / outside): " + ", ".join(
            f"{route} {slowest.get((route, True), 0):.2f}/{slowest.get((route, False), 0):.2f} s"
            for route in ("index", "create", "get", "audio", "check")))
    bad = []
    for r in reqs:
        st = r["status"]
        if r["route"] == "other" or st in (200, 302, 404, 429):
            continue
        if st == 503 and r["body"] == "store unavailable":
            continue
        bad.append(r)
    odd_quiet = [r for r in bad if not in_fault(r["t0"], r["t1"])]
    add("replies are the service's own",
        not bad, f"{len(bad)} other replies ({len(odd_quiet)} outside faults): "
        f"{sorted(set((r['route'], r['status'], r['body'][:30]) for r in bad))[:8]}")
    u503_quiet = [r for r in reqs if r["status"] == 503 and not in_fault(r["t0"], r["t1"])]
    add("no 503 outside faults", not u503_quiet,
        f"{len(u503_quiet)}: {[(r['route'], round(r['t0'])) for r in u503_quiet[:8]]}")
    lost = [a for a in attempts if a["outcome"] == "issued but not stored"]
    lost_quiet = [a for a in lost if not in_fault(a["t0"], a["t1"], ("master killed",))]
    add("no captcha issued without being stored", not lost_quiet,
        f"{len(lost)} issued captchas missing when read, {len(lost_quiet)} outside a failover")

    # Bots: no wrong answer of theirs passes, and the WAF releases them only
    # for a blind guess that was the answer stored (a captcha cannot tell
    # luck from reading).
    bot_pass = [r for r in reqs if r["who"] != "person" and r["route"] == "check"
                and r["status"] == 302 and not r["location"].startswith(f"{BASE}/index?")]
    lucky = [g for g in record.guesses if g["stored"] == Guesser.GUESS]
    released = waf.released()
    bot_rel = [ip for _, ip in released if ip.startswith("127.0.3.")]
    over = {ip: n for ip, n in collections.Counter(bot_rel).items()
            if n > sum(1 for g in lucky if g["ip"] == ip)}
    add("bots never pass with a wrong answer", len(bot_pass) == len(lucky) and not over,
        f"{len(bot_pass)} bot checks sent back, {len(lucky)} of them right by luck; "
        f"{len(bot_rel)} releases for bots; sent back: {record.guesses[:8]}")
    raw_hang = [r for r in record.raw if r["closed"] is False]
    raw_kinds = {}
    for r in record.raw:
        k = raw_kinds.setdefault(r["kind"], {})
        key = r["first"][:24] or ("closed" if r["closed"] else "open at the end")
        k[key] = k.get(key, 0) + 1
    expected_first = {"flood": "431", "big body": "413", "garbage": "400"}
    raw_wrong = [r for r in record.raw if r["closed"] and r["kind"] in expected_first
                 and expected_first[r["kind"]] not in r["first"]
                 and not in_fault(r["t0"], r["t1"], ("instance restarted",))]
    add("misbehaving connections are refused and closed in time",
        not raw_hang and not raw_wrong,
        f"{len(raw_hang)} left open past their deadline, {len(raw_wrong)} with another reply; "
        f"{raw_kinds}")

    # The WAF: every release answered "ok" is one pass of that address.
    pass_by_ip, right_by_ip = {}, {}
    for a in attempts:
        if a["outcome"] == "pass":
            pass_by_ip[a["ip"]] = pass_by_ip.get(a["ip"], 0) + 1
    rel_by_ip = {}
    for _, ip in released:
        rel_by_ip[ip] = rel_by_ip.get(ip, 0) + 1
    over = {ip: (n, pass_by_ip.get(ip, 0)) for ip, n in rel_by_ip.items()
            if n > pass_by_ip.get(ip, 0)}
    # Each own-address person has one attempt at a time: a pass outside the
    # WAF's faults has its release while its post was in flight.
    unmatched = 0
    for a in attempts:
        if a["outcome"] != "pass" or a["ip"] == "127.0.2.1":
            continue
        if in_fault(a["posted"], a["checked"], ("waf hung, then 500",)):
            continue
        if not any(ip == a["ip"] and a["posted"] - 0.5 <= t <= a["checked"] + 0.5
                   for t, ip in released):
            unmatched += 1
    add("WAF releases match passes", not over and unmatched == 0,
        f"{len(released)} releases, {sum(pass_by_ip.values())} passes; addresses released more "
        f"often than they passed: {over}; passes outside WAF faults without a release: "
        f"{unmatched}")

    # Metrics agree with what the clients saw, within the timing of the
    # scrape taken before the restart.
    client_counts = {}
    for r in reqs:
        if r["route"] != "other" and r["status"] > 0 and r["status"] not in (502, 504):
            key = (r["route"], str(r["status"]))
            client_counts[key] = client_counts.get(key, 0) + 1
    server_counts = {}
    scraped = [m for _, _, m in faults.scrapes_before_stop] + list(final.values())
    for m in scraped:
        for (n, lab), v in m.items():
            if n != "glyphgate_http_requests_total":
                continue
            route = re.search(r'route="([^"]*)"', lab).group(1)
            code = re.search(r'code="([^"]*)"', lab).group(1)
            if route in ("index", "create", "get", "audio", "check"):
                server_counts[(route, code)] = server_counts.get((route, code), 0) + v
    # What the clients gave up on may have been counted; what the stopped
    # instance answered between its last scrape and its exit was not.
    slack = sum(1 for r in reqs if r["status"] in (-1, -2))
    for (t, _, _), t_exit in zip(faults.scrapes_before_stop, faults.stopped_at):
        slack += sum(1 for r in reqs if t - 0.5 <= r["t1"] <= t_exit + 0.5)
    diffs = {f"{k[0]} {k[1]}": (client_counts.get(k, 0), int(server_counts.get(k, 0)))
             for k in set(client_counts) | set(server_counts)
             if abs(client_counts.get(k, 0) - server_counts.get(k, 0)) > slack}
    rel_ok = sum(metric(m, "glyphgate_releases_total", outcome="ok") for m in scraped)
    add("metrics agree with the clients", not diffs and abs(rel_ok - len(released)) <= slack,
        f"requests by route and code beyond {slack} (the restart's in-flight window): {diffs}; "
        f"releases ok {int(rel_ok)} vs the WAF's {len(released)}")
    report["counts"] = {"clients": {f"{k[0]} {k[1]}": v for k, v in sorted(client_counts.items())},
                        "metrics": {f"{k[0]} {k[1]}": int(v)
                                    for k, v in sorted(server_counts.items())}}

    # Logs: every request that reached a handler has its line, but for
    # records counted as dropped, and those only while the disk was full.
    issued_lines, draw_lines, ip_lines = {}, {}, {}
    for inst in instances:
        for path in inst.log_files():
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = re.search(r"生成验证码: '\{?\"?([A-Za-z0-9]{16})", line)
                    if m:
                        issued_lines[m.group(1)] = issued_lines.get(m.group(1), 0) + 1
                        continue
                    m = re.search(r"hash_key: '([^']*)'", line)
                    if m:
                        draw_lines[m.group(1)] = draw_lines.get(m.group(1), 0) + 1
                        continue
                    m = re.search(r"remote_ip: ([0-9.]+)\.$", line.rstrip("\n"))
                    if m:
                        ip_lines[m.group(1)] = ip_lines.get(m.group(1), 0) + 1
    full = [w for w in windows if w["name"] == "log disk full"]

    def during_full(r):
        return any(w["start"] - 1 <= r["t1"] and r["t0"] <= w["end"] + 2 for w in full)

    missing, missing_outside = 0, 0
    want_issued, want_draw, want_ip = {}, {}, {}
    for r in reqs:
        if r["status"] <= 0 or r["status"] in (502, 504):
            continue
        if r["route"] == "create" and r["status"] == 200:
            want_issued.setdefault(r["body"], []).append(r)
        if r["route"] in ("get", "audio") and r["status"] in (200, 404) and r["hash"] and \
                re.fullmatch(r"[A-Za-z0-9]{16}", r["hash"]):
            want_draw.setdefault(r["hash"], []).append(r)
        if r["route"] == "check" and r["status"] in (302, 429):
            want_ip.setdefault(r["ip"], []).append(r)
    for a in attempts:
        if a.get("hash"):
            want_issued.setdefault(a["hash"], []).append({"t0": a["t0"], "t1": a["t0"] + 1})
    for want, have in ((want_issued, issued_lines), (want_draw, draw_lines), (want_ip, ip_lines)):
        for key, rs in want.items():
            short = len(rs) - have.get(key, 0)
            if short > 0:
                missing += short
                if not any(during_full(r) for r in rs):
                    missing_outside += short
    dropped = sum(metric(m, "glyphgate_log_records_dropped_total") for m in final.values())
    dropped_outside = []
    prev = {}
    for t, name, pid, v in sampler.dropped:
        p = prev.get((name, pid))
        if p is not None and v > p[1]:
            if not any(w["start"] - 1 <= t and p[0] <= w["end"] + 5 for w in full):
                dropped_outside.append((name, round(p[0]), round(t), v - p[1]))
        prev[(name, pid)] = (t, v)
    add("every handled request has its log line",
        missing_outside == 0 and not dropped_outside and missing <= dropped_total(final, faults),
        f"{missing} lines missing ({missing_outside} outside the full disk); "
        f"{int(dropped)} records counted as dropped; drops outside the full disk: "
        f"{dropped_outside[:5]}")

    # Resources: flat after the warm-up, the run's and each process's own (a
    # restarted instance fills its caches and renders its voices again).
    warm_s = min(300.0, (end - start) / 3)
    warm = start + warm_s
    res = {}
    res_ok = True
    for inst in instances:
        last_pid, started_at = inst.pids[-1]
        for pid, t_start in inst.pids:
            pts = [(s["t"], s[inst.name]) for s in sampler.samples
                   if inst.name in s and s[inst.name]["pid"] == pid
                   and s["t"] >= max(warm, t_start + warm_s)]
            if len(pts) < 6:
                continue
            span_s = pts[-1][0] - pts[0][0]
            rss = slope_per_10min([(t, v["rss_kib"] / 1024) for t, v in pts])
            fds = slope_per_10min([(t, v["fds"]) for t, v in pts])
            thr = [v["threads"] for _, v in pts]
            growth = (pts[-1][1]["rss_kib"] - min(v["rss_kib"] for _, v in pts)) / 1024
            # Over a long window the slope tells; over minutes the
            # allocator's noise does, so a short window gets a floor.
            rss_ok = (rss is not None and rss < 1.0) if span_s >= 1200 else growth < 4.0
            thr_ok = max(thr) - min(thr) <= 2
            fds_max = max(v["fds"] for _, v in pts)
            fds_ok = fds_max <= min(v["fds"] for _, v in pts) + 60
            res[f"{inst.name} pid {pid}"] = {
                "window_s": round(span_s), "rss_mib_per_10min": round(rss or 0, 3),
                "rss_growth_mib": round(growth, 2),
                "fds_per_10min": round(fds or 0, 2), "fds": [min(v["fds"] for _, v in pts), fds_max],
                "threads": [min(thr), max(thr)], "ok": rss_ok and thr_ok and fds_ok}
            res_ok = res_ok and rss_ok and thr_ok and fds_ok
    report["resources"] = res
    add("memory, descriptors and threads stay flat", res_ok and res,
        "; ".join(f"{k}: {v['window_s']} s, RSS {v['rss_mib_per_10min']:+.2f} MiB/10 min "
                  f"(+{v['rss_growth_mib']} MiB), fds {v['fds']}, threads {v['threads']}"
                  for k, v in res.items()) +
        " (bound: RSS < 1 MiB per 10 min over 20 min or more, else < 4 MiB growth; "
        "threads within 2; fds within 60, the dribblers' share)")

    keys = [s["keys"] for s in sampler.samples if "keys" in s]
    no_ttl = [x for x in sampler.ttl_scans if x[2]]
    too_long = [x for x in sampler.ttl_scans if x[3] > MAX_TTL_S]
    add("Redis keys bounded, each with a lifetime",
        keys and not no_ttl and not too_long and sampler.ttl_scans,
        f"keys max {max(keys, default=0)}, last {keys[-1] if keys else None}; "
        f"{len(sampler.ttl_scans)} scans, keys without TTL: {[x[2] for x in no_ttl][:3]}, "
        f"longest TTL {max((x[3] for x in sampler.ttl_scans), default=0)} s "
        f"(bound {MAX_TTL_S} s)")

    # The table, per minute.
    rows = []
    n_min = int((end - start + 59) // 60)
    for m in range(n_min):
        lo, hi = start + 60 * m, start + 60 * (m + 1)
        at = [a for a in attempts if lo <= a["t0"] < hi]
        rq = [r for r in reqs if lo <= r["t0"] < hi]
        qr = [ok for t, ok in quiet_right if lo <= t < hi]
        rec = [r["next_pass_s"] for r in recovery if lo <= r["end"] < hi]
        row = {"minute": m + 1,
               "attempts": len(at),
               "passes": sum(1 for a in at if a["outcome"] == "pass"),
               "right_quiet_passed": f"{sum(qr)}/{len(qr)}",
               "recovery_s": max((x for x in rec if x is not None), default=None),
               "wrong": sum(1 for a in at if a.get("right") is False),
               "503": sum(1 for r in rq if r["status"] == 503),
               "429": sum(1 for r in rq if r["status"] == 429),
               "bot_requests": sum(1 for r in rq if r["who"] != "person"),
               "faults": ",".join(sorted({w["name"].split(",")[0] for w in windows
                                          if w["start"] < hi and w["end"] > lo}))}
        for inst in instances:
            ss = [s[inst.name] for s in sampler.samples if lo <= s["t"] < hi and inst.name in s]
            if ss:
                row[inst.name] = {"rss_mib": round(ss[-1]["rss_kib"] / 1024, 1),
                                  "fds": ss[-1]["fds"], "threads": ss[-1]["threads"]}
        ks = [s["keys"] for s in sampler.samples if lo <= s["t"] < hi and "keys" in s]
        row["redis_keys"] = max(ks) if ks else None
        rows.append(row)
    report["minutes_table"] = rows
    report["faults"] = windows
    report["totals"] = {
        "attempts": len(attempts),
        "passes": sum(1 for a in attempts if a["outcome"] == "pass"),
        "right_outside_faults_passed": f"{right_quiet_passed}/{right_quiet}",
        "outcomes": count_by(attempts, lambda a: a["outcome"]),
        "people_requests": len(people), "bot_requests": len(reqs) - len(people),
        "raw_connections": len(record.raw), "waf_releases": len(released),
        "log_records_dropped": int(dropped),
    }
    print_table(rows, report, instances)
    ok = all(c["ok"] for c in checks)
    print(f"soak: {'all checks passed' if ok else 'FAILED'}", flush=True)
    return ok


def dropped_total(final, faults):
    return sum(metric(m, "glyphgate_log_records_dropped_total") for m in final.values()) + sum(
        metric(m, "glyphgate_log_records_dropped_total") for _, _, m in faults.scrapes_before_stop)


def count_by(items, key):
    out = {}
    for i in items:
        k = str(key(i))
        out[k] = out.get(k, 0) + 1
    return out


def print_table(rows, report, instances):
    head = (f"{'min':>3} {'tries':>5} {'pass':>5} {'right ok':>8} {'back':>5} {'wrong':>5} "
            f"{'503':>4} {'429':>5} {'bots':>5} "
            + " ".join(f"{i.name + ' RSS/fd/thr':>17}" for i in instances)
            + f" {'keys':>5}  faults")
    print("right ok: right answers outside faults that passed; back: seconds from the end of "
          "a fault (ending that minute) to the next pass; RSS MiB / open descriptors / threads "
          "at the minute's last sample; keys: most Redis keys seen")
    print(head)
    for r in rows:
        cells = []
        for i in instances:
            v = r.get(i.name)
            cells.append(f"{v['rss_mib']:>7.1f}/{v['fds']:>4}/{v['threads']:>3}" if v
                         else f"{'-':>17}")
        back = "-" if r["recovery_s"] is None else f"{r['recovery_s']:.1f}"
        print(f"{r['minute']:>3} {r['attempts']:>5} {r['passes']:>5} {r['right_quiet_passed']:>8} "
              f"{back:>5} {r['wrong']:>5} "
              f"{r['503']:>4} {r['429']:>5} {r['bot_requests']:>5} " + " ".join(
                  f"{c:>17}" for c in cells) + f" {r['redis_keys'] or '-':>5}  {r['faults']}")
    t = report["totals"]
    print(f"total: {t['attempts']} attempts, {t['passes']} passes, right answers outside faults "
          f"passed {t['right_outside_faults_passed']}, outcomes {t['outcomes']}")
    for r in report.get("recovery", []):
        print(f"  after '{r['fault']}' (ended {r['end']} s): next pass in {r['next_pass_s']} s")
    for c in report["checks"]:
        print(f"{'ok  ' if c['ok'] else 'FAIL'} {c['check']}: {c['detail']}")


if __name__ == "__main__":
    main()
