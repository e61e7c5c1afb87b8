#!/usr/bin/env python3
"""Kestrum and nginx side by side over one storage root; bench/run starts this after building.

Every process it starts is recorded (pid per line) in <workdir>/pids and stopped by pid when the run ends,
also on an error or a signal. Loopback only. Standard library only.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import pathlib
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB

TOKEN = "bench-token"
APPKEY = "bench"
FAR_FUTURE = 4102444800  # 2100-01-01: signed uploads never expire during a run
BOUNDARY = "kestrumbench7d3f0a9c41e2"
HERE = pathlib.Path(__file__).resolve().parent
WRK_SCRIPT = HERE / "wrk" / "scenario.lua"
IDLE_CONNECTIONS = 5000


class BenchError(Exception):
    pass


def sign(file_path, date=FAR_FUTURE):
    """HMAC-SHA1 keyed with the service token over the base64 of appkey + file_path + date, lowercase hex."""
    message = base64.b64encode(f"{APPKEY}{file_path}{date}".encode())
    return hmac.new(TOKEN.encode(), message, hashlib.sha1).hexdigest()


def upload_target(file_path):
    return f"/api_upload?appkey={APPKEY}&date={FAR_FUTURE}&file_path={file_path}&sign={sign(file_path)}"


def multipart_head_tail(filename):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    return head, tail


MULTIPART_TYPE = f"multipart/form-data; boundary={BOUNDARY}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_status(pid):
    """VmRSS and VmHWM of a process in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                name, value = line.split(":", 1)
                fields[name] = int(value.split()[0]) * KiB
    return fields


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def write_file(path, size, block):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


# ---------------------------------------------------------------- processes


class Processes:
    """Every process the run starts; each is stopped by its own pid.

    The pid file lists the pids still running, for the shell's last-resort cleanup.
    """

    def __init__(self, pid_file):
        self.pid_file = pid_file
        self.procs = []
        self.live = []
        self.children = {}  # proc -> pids of its own children (nginx workers)

    def _write(self):
        tmp = self.pid_file.with_suffix(".tmp")
        tmp.write_text("".join(f"{pid}\n" for pid in self.live))
        tmp.replace(self.pid_file)

    def record(self, pid):
        self.live.append(pid)
        self._write()

    def forget(self, pid):
        if pid in self.live:
            self.live.remove(pid)
            self._write()

    def adopt(self, proc, pids):
        self.children[proc] = list(pids)
        for pid in pids:
            self.record(pid)

    def start(self, args, **kwargs):
        # In a session of their own, so Ctrl-C reaches only the driver, which stops them in order.
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.procs.append(proc)
        self.record(proc.pid)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        self.forget(proc.pid)
        for pid in self.children.pop(proc, ()):  # nginx workers outlive a master that was killed hard
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
            if os.path.exists(f"/proc/{pid}"):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.forget(pid)

    def stop_all(self):
        for proc in reversed(self.procs):
            try:
                self.stop(proc)
            except Exception as e:  # keep stopping the others
                print(f"bench: could not stop pid {proc.pid}: {e}", file=sys.stderr)


def wait_listening(port, proc, what, log_path, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode}; see {log_path}:\n"
                             f"{pathlib.Path(log_path).read_text(errors='replace')[-2000:]}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise BenchError(f"{what} did not listen on port {port} within {timeout} s")
        time.sleep(0.05)


class Kestrum:
    label = "kestrum"

    def __init__(self, procs, binary, root, workdir, name):
        self.procs = procs
        self.port = free_port()
        self.log = workdir / f"{name}.stderr"
        spill = workdir / "spill"
        spill.mkdir(exist_ok=True)
        # The request log goes to /dev/null: nginx runs with access_log off.
        self.proc = procs.start([binary, "-h", "127.0.0.1", "-p", str(self.port), "-t", TOKEN], cwd=root,
                                stdout=subprocess.DEVNULL, stderr=open(self.log, "wb"),
                                env=dict(os.environ, TMPDIR=str(spill)))
        wait_listening(self.port, self.proc, "kestrum", self.log)

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        self.procs.stop(self.proc)


def nginx_has_dav():
    out = subprocess.run(["nginx", "-V"], capture_output=True, text=True)
    return "http_dav_module" in out.stderr + out.stdout


NGINX_CONF = """\
worker_processes 2;
worker_rlimit_nofile {nofile};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
{user}
events {{
    worker_connections {worker_connections};
}}

http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    client_body_temp_path {prefix}/client_body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;

    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {root};

        location /uploads/ {{
{upload_block}
        }}
        # The upload comparison without the DAV module: the body is read and thrown away.
        location = /discard {{
            client_max_body_size 0;
            client_body_in_file_only off;
            return 204;
        }}
    }}
}}
"""

DAV_BLOCK = """\
            # PUT stores the body: written to a temporary file in client_body_temp_path, then renamed.
            dav_methods PUT;
            create_full_put_path on;
            client_max_body_size 0;"""


class Nginx:
    label = "nginx"

    def __init__(self, procs, root, workdir, name, dav):
        self.procs = procs
        self.port = free_port()
        self.prefix = workdir / name
        self.prefix.mkdir()
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (self.prefix / sub).mkdir()
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        user = "user root root;" if os.geteuid() == 0 else ""
        conf = NGINX_CONF.format(prefix=self.prefix, port=self.port, root=root, nofile=nofile,
                                 worker_connections=min(nofile, 2 * IDLE_CONNECTIONS + 1024), user=user,
                                 upload_block=DAV_BLOCK if dav else "")
        (self.prefix / "nginx.conf").write_text(conf)
        self.log = self.prefix / "error.log"
        self.stderr = self.prefix / "stderr"
        self.proc = procs.start(["nginx", "-p", str(self.prefix), "-c", str(self.prefix / "nginx.conf"),
                                 "-e", str(self.log)], stdout=subprocess.DEVNULL, stderr=open(self.stderr, "wb"))
        wait_listening(self.port, self.proc, "nginx", self.stderr)
        deadline = time.monotonic() + 10
        while len(children_of(self.proc.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.workers = children_of(self.proc.pid)
        procs.adopt(self.proc, self.workers)

    def pids(self):
        return [self.proc.pid] + self.workers

    def stop(self):
        self.procs.stop(self.proc)


def cpu_seconds(pids):
    """User and system CPU time consumed so far by the processes, in seconds."""
    user = system = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        user += int(fields[11])
        system += int(fields[12])
    tick = os.sysconf("SC_CLK_TCK")
    return user / tick, system / tick


def rss_sum(server):
    return sum(read_status(pid)["VmRSS"] for pid in server.pids())


# ---------------------------------------------------------------- raw HTTP client


def read_response(sock, head_only=False):
    """Reads one response; returns (status, headers dict lower-case, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise BenchError(f"connection closed inside a response head: {data[:200]!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(max(65536, length - len(body)))
        if not chunk:
            raise BenchError("connection closed inside a response body")
        body += chunk
    return status, headers, bytes(body)


def request(port, method, target, headers=(), body=b"", sock=None):
    own = sock is None
    if own:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", *headers]
        if body or method in ("POST", "PUT"):
            lines.append(f"Content-Length: {len(body)}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return read_response(sock, head_only=(method == "HEAD"))
    finally:
        if own:
            sock.close()


def send_file_request(port, method, target, headers, content_path, head=b"", tail=b""):
    """Sends head + the file's bytes (by sendfile) + tail as one request body; returns (seconds, status, body)."""
    size = os.path.getsize(content_path)
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock, open(content_path, "rb") as f:
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", *headers,
                 f"Content-Length: {len(head) + size + len(tail)}", "Connection: close"]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + head)
        sock.sendfile(f)
        sock.sendall(tail)
        status, _, body = read_response(sock)
    return time.monotonic() - started, status, body


def loopback_seconds(content_path):
    """The floor under any upload: the same bytes sent by sendfile through a loopback socket to a reader
    that throws them away."""
    size = os.path.getsize(content_path)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        failure = []

        def drain():
            try:
                conn, _ = listener.accept()
                with conn:
                    buffer = bytearray(MiB)
                    got = 0
                    while got < size:
                        n = conn.recv_into(buffer)
                        if not n:
                            break
                        got += n
                    conn.sendall(b"k")
            except OSError as e:
                failure.append(e)

        reader = threading.Thread(target=drain)
        reader.start()
        started = time.monotonic()
        with socket.create_connection(listener.getsockname(), timeout=60) as sock, open(content_path, "rb") as f:
            sock.sendfile(f)
            sock.recv(1)
        seconds = time.monotonic() - started
        reader.join()
    if failure:
        raise BenchError(f"loopback reference failed: {failure[0]}")
    return seconds


# ---------------------------------------------------------------- wrk


def run_wrk(procs, port, path, connections, threads, seconds, method="GET", headers=(), body_file=None,
            ok_statuses="2xx"):
    env = dict(os.environ, BENCH_METHOD=method, BENCH_HEADERS="\n".join(headers),
               BENCH_BODY_FILE=str(body_file or ""))
    args = ["wrk", f"-c{connections}", f"-t{threads}", f"-d{seconds}s", "--timeout", "10s", "-s", str(WRK_SCRIPT),
            f"http://127.0.0.1:{port}{path}"]
    proc = procs.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    try:
        out, err = proc.communicate(timeout=seconds + 60)
    except subprocess.TimeoutExpired:
        procs.stop(proc)
        raise BenchError(f"wrk did not finish: {args}")
    match = re.search(r"^WRKJSON (\{.*\})$", out, re.M)
    if proc.returncode != 0 or not match:
        raise BenchError(f"wrk failed ({proc.returncode}): {args}\n{out}\n{err}")
    result = json.loads(match.group(1))
    errors = {k: v for k, v in result.items() if k.endswith(("_errors", "timeouts")) and v}
    if result["requests"] == 0 or result.get("status_errors"):
        raise BenchError(f"wrk saw failing replies on {path}: {result}\n{out}")
    result["errors"] = errors
    return result


# ---------------------------------------------------------------- the run


class Run:
    def __init__(self, args):
        self.args = args
        self.workdir = pathlib.Path(args.workdir)
        self.procs = Processes(self.workdir / "pids")
        self.root = self.workdir / "root"
        self.files = self.root / "uploads" / "bench"
        self.results = []
        self.dav = nginx_has_dav()
        self.wanted = set(args.scenarios.split(",")) if args.scenarios else None

    def note(self, text):
        print(text, flush=True)

    def want(self, name):
        return self.wanted is None or name in self.wanted

    def add(self, **entry):
        self.results.append(entry)
        k, n = entry.get("kestrum"), entry.get("reference")
        shown = f"  -> kestrum {fmt(k)} {entry['unit']}"
        if n is not None:
            shown += f", {entry['reference_label']} {fmt(n)}"
        if entry.get("ratio") is not None:
            shown += f", ratio {entry['ratio']:.3f}"
        self.note(shown)

    # ---- setup

    def prepare(self):
        self.files.mkdir(parents=True)
        block = os.urandom(MiB)
        write_file(self.files / "1k.jpg", KiB, block)
        write_file(self.files / "64k.jpg", 64 * KiB, block)
        write_file(self.files / "64m.jpg", 64 * MiB, block)
        self.upload_1k = self.workdir / "upload-1k.jpg"
        write_file(self.upload_1k, KiB, block[KiB:])
        head, tail = multipart_head_tail("1k.jpg")
        self.upload_1k_multipart = self.workdir / "upload-1k.multipart"
        self.upload_1k_multipart.write_bytes(head + self.upload_1k.read_bytes() + tail)
        self.block = block

    def check_servers(self, kestrum, nginx):
        """Each scenario's request gives the expected reply on both servers before anything is timed."""
        whole = (self.files / "64k.jpg").read_bytes()
        for server in (kestrum, nginx):
            status, _, body = request(server.port, "GET", "/uploads/bench/1k.jpg")
            if status != 200 or body != (self.files / "1k.jpg").read_bytes():
                raise BenchError(f"{server.label}: GET 1k.jpg gave {status}, {len(body)} bytes")
            status, headers, body = request(server.port, "GET", "/uploads/bench/64k.jpg",
                                            ["Range: bytes=100-1123"])
            if status != 206 or body != whole[100:1124]:
                raise BenchError(f"{server.label}: range GET gave {status}, {len(body)} bytes, {headers}")
        payload = self.upload_1k.read_bytes()
        status, _, body = request(kestrum.port, "POST", upload_target("uploads/bench/check-1k.jpg"),
                                  [f"Content-Type: {MULTIPART_TYPE}"], self.upload_1k_multipart.read_bytes())
        if status != 200 or (self.files / "check-1k.jpg").read_bytes() != payload:
            raise BenchError(f"kestrum: upload gave {status} {body!r}")
        if self.dav:
            status, _, body = request(nginx.port, "PUT", "/uploads/bench/check-put-1k.jpg", (), payload)
            if status not in (201, 204) or (self.files / "check-put-1k.jpg").read_bytes() != payload:
                raise BenchError(f"nginx: PUT gave {status} {body!r}")
        else:
            status, _, _ = request(nginx.port, "POST", "/discard", (), payload)
            if status != 204:
                raise BenchError(f"nginx: POST /discard gave {status}")

    # ---- wrk scenarios, alternating kestrum and nginx

    def alternate(self, name, title, metric, unit, goal, one_round, reference_label="nginx", note=""):
        """Runs one_round(server) for kestrum and nginx in turn, A B A B ...; records medians and their ratio."""
        if not self.want(name):
            return
        self.note(f"{title}")
        values = {"kestrum": [], "nginx": []}
        extra = {"kestrum": [], "nginx": []}
        for rnd in range(self.args.rounds):
            for server in (self.kestrum, self.nginx):
                value, detail = one_round(server)
                values[server.label].append(value)
                extra[server.label].append(detail)
                self.note(f"  round {rnd + 1} {server.label:8} {fmt(value)} {unit}"
                          + (f"  ({detail['errors']})" if detail.get("errors") else ""))
        k = statistics.median(values["kestrum"])
        n = statistics.median(values["nginx"])
        cpu = {label: statistics.median(d["server_cpu_us_per_request"] for d in extra[label]) for label in extra}
        user = {label: statistics.median(d["server_user_us_per_request"] for d in extra[label]) for label in extra}
        self.note(f"  server CPU per request: kestrum {cpu['kestrum']:.1f} us ({user['kestrum']:.1f} user), "
                  f"nginx {cpu['nginx']:.1f} us ({user['nginx']:.1f} user)")
        self.add(name=name, title=title, metric=metric, unit=unit, kestrum=k, reference=n,
                 kestrum_cpu_us_per_request=cpu["kestrum"], reference_cpu_us_per_request=cpu["nginx"],
                 kestrum_user_us_per_request=user["kestrum"], reference_user_us_per_request=user["nginx"],
                 reference_label=reference_label, ratio=k / n if n else None, goal=goal,
                 kestrum_rounds=values["kestrum"], reference_rounds=values["nginx"],
                 kestrum_details=extra["kestrum"], reference_details=extra["nginx"], note=note)

    def wrk_rate(self, path, connections, headers=(), method="GET", body_for=None, per="requests"):
        def one_round(server):
            body_file = body_for(server) if body_for else None
            target = path(server) if callable(path) else path
            m = method(server) if callable(method) else method
            h = headers(server) if callable(headers) else headers
            cpu_before = cpu_seconds(server.pids())
            r = run_wrk(self.procs, server.port, target, connections, 2, self.args.duration, m, h, body_file)
            cpu_after = cpu_seconds(server.pids())
            user, system = ((after - before) * 1e6 / r["requests"] for after, before in zip(cpu_after, cpu_before))
            r["server_cpu_us_per_request"] = user + system
            r["server_user_us_per_request"] = user
            r["server_system_us_per_request"] = system
            seconds = r["duration_us"] / 1e6
            value = r["requests"] / seconds if per == "requests" else r["bytes"] / seconds / MiB
            return value, r
        return one_round

    def wrk_scenarios(self):
        d = self.args.duration
        self.alternate("get_1k_keepalive", f"GET 1 KiB, 64 keep-alive connections (wrk -c64 -t2, {d} s)",
                       "requests/s", "req/s", {"ratio_at_least": 1.0},
                       self.wrk_rate("/uploads/bench/1k.jpg", 64))
        self.alternate("get_64k_keepalive", f"GET 64 KiB, 64 keep-alive connections (wrk -c64 -t2, {d} s)",
                       "requests/s", "req/s", {"ratio_at_least": 1.0},
                       self.wrk_rate("/uploads/bench/64k.jpg", 64))
        self.alternate("get_64m_throughput", f"GET 64 MiB, 4 keep-alive connections (wrk -c4 -t2, {d} s)",
                       "throughput", "MiB/s", {"ratio_at_least": 0.95},
                       self.wrk_rate("/uploads/bench/64m.jpg", 4, per="bytes"))
        self.alternate("get_1k_new_connection",
                       f"GET 1 KiB, a new connection per request (Connection: close, wrk -c64 -t2, {d} s)",
                       "requests/s", "req/s", {"ratio_at_least": 0.8},
                       self.wrk_rate("/uploads/bench/1k.jpg", 64, headers=["Connection: close"]))
        self.alternate("get_range", f"GET Range bytes=100-1123 of 64 KiB, 64 keep-alive connections ({d} s)",
                       "requests/s", "req/s", None,
                       self.wrk_rate("/uploads/bench/64k.jpg", 64, headers=["Range: bytes=100-1123"]))
        if self.dav:
            nginx_what = "nginx: DAV PUT of the raw 1 KiB to a fixed path (temp file, then rename)"
        else:
            nginx_what = "nginx: POST of the 1 KiB read and discarded (return 204), nothing stored"

        def upload_path(server):
            if server is self.kestrum:
                return upload_target("uploads/bench/up-1k.jpg")
            return "/uploads/bench/put-1k.jpg" if self.dav else "/discard"

        self.alternate("upload_1k", f"Upload 1 KiB, 16 keep-alive clients (wrk -c16 -t2, {d} s)",
                       "uploads/s", "req/s", None,
                       self.wrk_rate(upload_path, 16,
                                     method=lambda s: "POST" if s is self.kestrum or not self.dav else "PUT",
                                     headers=lambda s: [f"Content-Type: {MULTIPART_TYPE}"] if s is self.kestrum
                                     else [],
                                     body_for=lambda s: self.upload_1k_multipart if s is self.kestrum
                                     else self.upload_1k),
                       reference_label="nginx PUT" if self.dav else "nginx discard",
                       note="kestrum: signed multipart POST /api_upload to a fixed path, stored; " + nginx_what)

    # ---- one large upload against cat

    def upload_256m(self):
        if not self.want("upload_256m"):
            return
        self.note("Upload 256 MiB (one request, body sent by sendfile) against cat of the same bytes")
        content = self.workdir / "content-256m.bin"
        write_file(content, 256 * MiB, self.block)
        head, tail = multipart_head_tail("256m.bin")
        stored = self.files / "up-256m.bin"
        put = self.files / "put-256m.bin"
        copied = self.files / "cat-256m.bin"
        times = {"kestrum": [], "nginx": [], "cat": [], "loopback": []}
        subprocess.run(["cat", str(content)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        for rnd in range(self.args.rounds):
            for who in ("kestrum", "nginx", "cat", "loopback"):
                for p in (stored, put, copied):
                    p.unlink(missing_ok=True)
                os.sync()
                if who == "kestrum":
                    seconds, status, body = send_file_request(
                        self.kestrum.port, "POST", upload_target("uploads/bench/up-256m.bin"),
                        [f"Content-Type: {MULTIPART_TYPE}"], content, head, tail)
                    if status != 200 or stored.stat().st_size != 256 * MiB:
                        raise BenchError(f"kestrum 256 MiB upload gave {status} {body!r}")
                elif who == "nginx":
                    target = "/uploads/bench/put-256m.bin" if self.dav else "/discard"
                    seconds, status, body = send_file_request(self.nginx.port, "PUT" if self.dav else "POST",
                                                              target, [], content)
                    if status not in (201, 204):
                        raise BenchError(f"nginx 256 MiB upload gave {status} {body!r}")
                elif who == "loopback":
                    seconds = loopback_seconds(content)
                else:
                    started = time.monotonic()
                    with open(copied, "wb") as out:
                        subprocess.run(["cat", str(content)], stdout=out, check=True)
                    seconds = time.monotonic() - started
                times[who].append(seconds)
                self.note(f"  round {rnd + 1} {who:8} {seconds:.3f} s")
        for p in (stored, put, copied, content):
            p.unlink(missing_ok=True)
        k = statistics.median(times["kestrum"])
        c = statistics.median(times["cat"])
        self.add(name="upload_256m", title="Upload 256 MiB: wall time against cat to a file on the same disk",
                 metric="wall time", unit="s", kestrum=k, reference=c, reference_label="cat", ratio=k / c,
                 goal={"ratio_at_most": 1.5}, kestrum_rounds=times["kestrum"], reference_rounds=times["cat"],
                 nginx=statistics.median(times["nginx"]), nginx_rounds=times["nginx"],
                 loopback=statistics.median(times["loopback"]), loopback_rounds=times["loopback"],
                 note="ratio = kestrum / cat; nginx " + ("DAV PUT (stored)" if self.dav else "POST discarded")
                 + f" took {statistics.median(times['nginx']):.3f} s; the bare loopback transfer of the same"
                 f" bytes took {statistics.median(times['loopback']):.3f} s")

    # ---- peak memory during a 1 GiB upload

    def upload_1g_memory(self):
        if not self.want("upload_1g_rss"):
            return
        self.note("Peak resident memory of kestrum during a 1 GiB upload (fresh process)")
        content = self.workdir / "content-1g.bin"
        write_file(content, GiB, self.block)
        os.sync()
        head, tail = multipart_head_tail("1g.bin")
        server = Kestrum(self.procs, self.args.binary, self.root, self.workdir, "kestrum-1g")
        try:
            before = read_status(server.proc.pid)
            samples = []
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    try:
                        samples.append(read_status(server.proc.pid)["VmRSS"])
                    except OSError:
                        return
                    time.sleep(0.01)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                seconds, status, body = send_file_request(server.port, "POST", upload_target("uploads/bench/up-1g.bin"),
                                                          [f"Content-Type: {MULTIPART_TYPE}"], content, head, tail)
            finally:
                stop.set()
                sampler.join()
            after = read_status(server.proc.pid)
            if status != 200 or (self.files / "up-1g.bin").stat().st_size != GiB:
                raise BenchError(f"kestrum 1 GiB upload gave {status} {body!r}")
        finally:
            server.stop()
            for p in (content, self.files / "up-1g.bin"):
                p.unlink(missing_ok=True)
        peak = max(after["VmHWM"], max(samples, default=0))
        self.note(f"  {seconds:.2f} s; RSS before {before['VmRSS'] / MiB:.1f} MiB, peak {peak / MiB:.1f} MiB")
        self.add(name="upload_1g_rss", title="Upload 1 GiB: peak resident memory of kestrum (VmHWM)",
                 metric="peak RSS", unit="MiB", kestrum=peak / MiB, reference=None, reference_label=None,
                 ratio=None, goal={"at_most": 48}, rss_before=before["VmRSS"] / MiB, seconds=seconds,
                 note=f"fresh process; RSS {before['VmRSS'] / MiB:.1f} MiB before, upload took {seconds:.2f} s")

    # ---- many idle keep-alive connections

    def idle_connections(self):
        if not self.want("idle_5000"):
            return
        need = 2 * IDLE_CONNECTIONS + 200
        soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if soft < IDLE_CONNECTIONS + 200:
            raise BenchError(f"open-file limit {soft} is too low for {IDLE_CONNECTIONS} connections "
                             f"(need about {need}); raise ulimit -n")
        self.note(f"{IDLE_CONNECTIONS} idle keep-alive connections (fresh processes), then GETs on new connections")
        found = {}
        for make in (lambda: Kestrum(self.procs, self.args.binary, self.root, self.workdir, "kestrum-idle"),
                     lambda: Nginx(self.procs, self.root, self.workdir, "nginx-idle", self.dav)):
            server = make()
            socks = []
            try:
                rss_before = rss_sum(server)
                for _ in range(IDLE_CONNECTIONS):
                    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                    socks.append(s)
                    status, _, _ = request(server.port, "GET", "/uploads/bench/1k.jpg", sock=s)
                    if status != 200:
                        raise BenchError(f"{server.label}: GET on idle connection gave {status}")
                time.sleep(1)
                rss_held = rss_sum(server)
                latencies = []
                for _ in range(50):
                    started = time.monotonic()
                    status, _, _ = request(server.port, "GET", "/uploads/bench/1k.jpg")
                    latencies.append((time.monotonic() - started) * 1000)
                    if status != 200:
                        raise BenchError(f"{server.label}: GET beside idle connections gave {status}")
                # the held connections must still be open and usable
                status, _, _ = request(server.port, "GET", "/uploads/bench/1k.jpg", sock=socks[0])
                if status != 200:
                    raise BenchError(f"{server.label}: the first idle connection no longer answers")
            finally:
                for s in socks:
                    s.close()
                server.stop()
            found[server.label] = {"rss_before": rss_before / MiB, "rss_held": rss_held / MiB,
                                   "get_ms_median": statistics.median(latencies), "get_ms_max": max(latencies)}
            self.note(f"  {server.label:8} RSS {rss_before / MiB:.1f} -> {rss_held / MiB:.1f} MiB, "
                      f"GET median {statistics.median(latencies):.3f} ms, max {max(latencies):.3f} ms")
        k, n = found["kestrum"], found["nginx"]
        self.add(name="idle_5000_rss", title=f"{IDLE_CONNECTIONS} idle keep-alive connections: resident memory",
                 metric="RSS with connections held", unit="MiB", kestrum=k["rss_held"], reference=n["rss_held"],
                 reference_label="nginx", ratio=k["rss_held"] / n["rss_held"], goal={"at_most": 64},
                 kestrum_detail=k, reference_detail=n,
                 note=f"RSS before: kestrum {k['rss_before']:.1f} MiB, nginx {n['rss_before']:.1f} MiB "
                      "(nginx: master + 2 workers summed)")
        self.add(name="idle_5000_get", title=f"GET 1 KiB on a new connection while {IDLE_CONNECTIONS} are held",
                 metric="median latency", unit="ms", kestrum=k["get_ms_median"], reference=n["get_ms_median"],
                 reference_label="nginx", ratio=k["get_ms_median"] / n["get_ms_median"], goal={"at_most": 10},
                 note=f"max of 50: kestrum {k['get_ms_max']:.2f} ms, nginx {n['get_ms_max']:.2f} ms")

    # ---- report

    def machine(self):
        def first_line(args):
            try:
                out = subprocess.run(args, capture_output=True, text=True)
                return (out.stdout + out.stderr).strip().splitlines()[0]
            except (OSError, IndexError):
                return None

        cpu = None
        try:
            for line in open("/proc/cpuinfo"):
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        except OSError:
            pass
        commit = first_line(["git", "-C", str(HERE.parent), "rev-parse", "--short", "HEAD"])
        return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(),
                "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GiB, 1),
                "nginx": first_line(["nginx", "-v"]), "wrk": first_line(["wrk", "-v"]),
                "kestrum_commit": commit}

    def report(self, load_before):
        load_after = os.getloadavg()
        print()
        print(table(self.results))
        print(f"\nload average before {load_before[0]:.2f}, after {load_after[0]:.2f}; "
              f"{self.args.rounds} rounds of {self.args.duration} s; medians")
        doc = {"date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "machine": self.machine(), "rounds": self.args.rounds, "seconds_per_round": self.args.duration,
               "load_average_before": load_before, "load_average_after": load_after,
               "nginx_upload": "DAV PUT" if self.dav else "POST discarded (return 204)",
               "scenarios": self.results}
        out = pathlib.Path(self.args.json)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
        print(f"figures written to {out}")

    def main(self):
        load_before = os.getloadavg()
        self.note(f"work directory {self.workdir}; nginx upload: {'DAV PUT' if self.dav else 'POST, discarded'}")
        self.prepare()
        self.kestrum = Kestrum(self.procs, self.args.binary, self.root, self.workdir, "kestrum")
        self.nginx = Nginx(self.procs, self.root, self.workdir, "nginx", self.dav)
        self.note(f"kestrum pid {self.kestrum.proc.pid} port {self.kestrum.port}; "
                  f"nginx pid {self.nginx.proc.pid} (workers {self.nginx.workers}) port {self.nginx.port}")
        self.check_servers(self.kestrum, self.nginx)
        self.wrk_scenarios()
        self.upload_256m()
        self.kestrum.stop()
        self.nginx.stop()
        self.upload_1g_memory()
        self.idle_connections()
        self.report(load_before)


def fmt(value):
    if value is None:
        return "-"
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.3f}"


def goal_text(goal):
    if not goal:
        return ""
    if "ratio_at_least" in goal:
        return f"ratio >= {goal['ratio_at_least']}"
    if "ratio_at_most" in goal:
        return f"ratio <= {goal['ratio_at_most']}"
    return f"kestrum < {goal['at_most']}"


def goal_met(entry):
    goal = entry.get("goal")
    if not goal:
        return ""
    if "ratio_at_least" in goal:
        return "met" if entry["ratio"] >= goal["ratio_at_least"] else "MISSED"
    if "ratio_at_most" in goal:
        return "met" if entry["ratio"] <= goal["ratio_at_most"] else "MISSED"
    return "met" if entry["kestrum"] < goal["at_most"] else "MISSED"


def table(results):
    """The medians as a Markdown table, readable in a terminal and ready for docs/benchmarks.md."""
    rows = [("scenario", "unit", "kestrum", "reference", "kestrum / reference", "goal", "",
             "server CPU per request, kestrum / nginx")]
    for e in results:
        ref = "-" if e.get("reference") is None else f"{fmt(e['reference'])} ({e['reference_label']})"
        ratio = "-" if e.get("ratio") is None else f"{e['ratio']:.2f}"
        e["goal_status"] = goal_met(e)
        cpu = ""
        if e.get("kestrum_cpu_us_per_request") is not None:
            cpu = f"{e['kestrum_cpu_us_per_request']:.1f} / {e['reference_cpu_us_per_request']:.1f} us"
        rows.append((e["name"], e["unit"], fmt(e["kestrum"]), ref, ratio, goal_text(e.get("goal")),
                     e["goal_status"], cpu))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(row, widths)) + " |" for row in rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--json", required=True)
    parser.add_argument("--scenarios", default="")
    args = parser.parse_args()

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    run = Run(args)
    try:
        run.main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        return 130
    finally:
        run.procs.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
