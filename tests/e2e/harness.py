"""End-to-end test harness: starts the real kestrum binary and talks to it.

Standard library only. The binary is os.environ["KESTRUM_BINARY"], or <repo>/build/kestrum.
Every Server runs in a fresh temporary storage root on a free loopback port and is killed by pid on stop().
"""

import base64
import hashlib
import hmac
import http.client
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import uuid

REPO = pathlib.Path(__file__).resolve().parents[2]


def binary_path():
    return os.environ.get("KESTRUM_BINARY") or str(REPO / "build" / "kestrum")


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago; the server binds it right after."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _child_env(env):
    """os.environ with env's entries laid over it; a value of None removes the variable."""
    merged = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            merged.pop(key, None)
        else:
            merged[key] = value
    return merged


def _connect_host(listen_host):
    """The loopback address a client uses to reach a server listening on listen_host."""
    bare = listen_host.strip("[]")
    if bare in ("::1",) or (bare.startswith("::") and bare != "::"):
        return "::1"
    return "127.0.0.1"


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # http.client.HTTPMessage: case-insensitive .get(), .get_all()
        self.body = body

    def __repr__(self):
        return f"<Response {self.status} {self.reason} {len(self.body)} bytes>"


class Server:
    """The kestrum binary serving a temporary storage root.

    token=None leaves out -t; port=None picks a free one; env entries are laid over os.environ (None removes one);
    root, when given, is used as the storage root and never removed; preexec_fn runs in the child before
    the binary starts (to set resource limits, for example).
    """

    def __init__(self, token="test-token", extra_args=(), debug=False, env=None, root=None,
                 host="127.0.0.1", umask=None, start_timeout=10, port=None, preexec_fn=None):
        self.token = token
        self.host = host
        self.connect_host = _connect_host(host)
        self.port = free_port(self.connect_host) if port is None else port
        self._own_root = root is None
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-root-") if root is None else root)
        self._out_dir = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-out-"))
        self._stdout_path = self._out_dir / "stdout"
        self._stderr_path = self._out_dir / "stderr"
        self.args = [binary_path(), "-h", host, "-p", str(self.port)]
        if token is not None:
            self.args += ["-t", token]
        if debug:
            self.args.append("-d")
        self.args += list(extra_args)
        self._stdout_file = open(self._stdout_path, "wb")
        self._stderr_file = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(self.args, cwd=self.root, env=_child_env(env), stdin=subprocess.DEVNULL,
                                     stdout=self._stdout_file, stderr=self._stderr_file,
                                     umask=-1 if umask is None else umask, preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        self._stopped = False
        try:
            self._wait_until_listening(start_timeout)
        except BaseException:
            self.stop()
            raise

    def _wait_until_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"kestrum exited with status {self.proc.returncode} before listening; "
                                   f"args={self.args!r}\nstderr:\n{self.stderr()}\nstdout:\n{self.stdout()}")
            try:
                with socket.create_connection((self.connect_host, self.port), timeout=0.5):
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"kestrum did not listen on port {self.port} within {timeout} s; "
                                   f"stderr:\n{self.stderr()}")
            time.sleep(0.02)

    # ---- lifecycle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Kills this server's own process (by pid) and removes its temporary directories."""
        if self._stopped:
            return
        self._stopped = True
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self._stdout_file.close()
        self._stderr_file.close()
        shutil.rmtree(self._out_dir, ignore_errors=True)
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # ---- captured output

    def _read(self, path):
        try:
            return path.read_bytes().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        return self._read(self._stdout_path)

    def stderr(self):
        return self._read(self._stderr_path)

    def wait_for_output(self, stream, pattern, timeout=5):
        """Waits until stream ("stdout" or "stderr") matches pattern (regex text or compiled); returns the match."""
        read = {"stdout": self.stdout, "stderr": self.stderr}[stream]
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        while True:
            text = read()
            match = regex.search(text)
            if match:
                return match
            if time.monotonic() > deadline:
                raise AssertionError(f"{stream} did not match {regex.pattern!r} within {timeout} s:\n{text}")
            time.sleep(0.02)

    # ---- talking to the server

    def request(self, method, target, headers=None, body=b"", timeout=10):
        """One request on a new connection. An empty body sends no Content-Length except for POST/PUT/PATCH."""
        conn = http.client.HTTPConnection(self.connect_host, self.port, timeout=timeout)
        try:
            if body == b"" and method.upper() not in ("POST", "PUT", "PATCH"):
                body = None
            conn.request(method, target, body=body, headers=dict(headers or {}))
            resp = conn.getresponse()
            data = resp.read()
            return Response(resp.status, resp.reason, resp.headers, data)
        finally:
            conn.close()

    def connect(self, timeout=5):
        """A connected socket, for keep-alive and hand-made requests."""
        return socket.create_connection((self.connect_host, self.port), timeout=timeout)

    def raw(self, data, timeout=5, shut_write=False):
        """Sends raw bytes on a new socket; returns everything read until the server closes or timeout passes."""
        chunks = []
        with self.connect(timeout=timeout) as sock:
            sock.sendall(data)
            if shut_write:
                sock.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                sock.settimeout(left)
                try:
                    chunk = sock.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)


# ---- reading replies on a kept-alive socket


def read_response(sock, pending=b""):
    """One response with a Content-Length body from sock; returns (status line, headers, body, rest)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before the head: {pending!r}")
        pending += chunk
    head, pending = pending.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(pending) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        pending += chunk
    return lines[0], headers, pending[:length], pending[length:]


# ---- signing, as a client of the service does it


def sign(token, appkey, file_path, date):
    """HMAC-SHA1 (key: token) over the base64 of appkey + file_path + date, in lowercase hex."""
    message = f"{appkey}{file_path}{int(date)}".encode("utf-8")
    encoded = base64.b64encode(message)
    key = token.encode("utf-8") if isinstance(token, str) else token
    return hmac.new(key, encoded, hashlib.sha1).hexdigest()


def signed_query(token, file_path, date=None, appkey="app"):
    """The query string of a signed request: appkey, date, file_path, sign."""
    if date is None:
        date = int(time.time()) + 3600
    q = lambda v: urllib.parse.quote(str(v), safe="")
    return (f"appkey={q(appkey)}&date={q(date)}&file_path={q(file_path)}"
            f"&sign={q(sign(token, appkey, file_path, date))}")


_DEFAULT_TYPE = object()


def multipart(parts, boundary=None):
    """A multipart/form-data body; returns (content_type, body).

    A part is (name, value_bytes), (name, value_bytes, filename), or a dict with the keys
    name, value, and optionally filename, content_type, headers (list of (name, value)).
    A part with a filename gets Content-Type application/octet-stream unless a dict says otherwise
    (content_type None leaves the header out).
    """
    boundary = boundary or "kestrum" + uuid.uuid4().hex
    out = bytearray()
    for part in parts:
        if isinstance(part, dict):
            name, value = part["name"], part["value"]
            filename = part.get("filename")
            content_type = part.get("content_type", _DEFAULT_TYPE)
            extra = list(part.get("headers", ()))
        else:
            name, value = part[0], part[1]
            filename = part[2] if len(part) > 2 else None
            content_type = _DEFAULT_TYPE
            extra = []
        if isinstance(value, str):
            value = value.encode("utf-8")
        disposition = f'form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        if content_type is _DEFAULT_TYPE:
            content_type = "application/octet-stream" if filename is not None else None
        out += f"--{boundary}\r\n".encode()
        out += f"Content-Disposition: {disposition}\r\n".encode("utf-8")
        if content_type is not None:
            out += f"Content-Type: {content_type}\r\n".encode("utf-8")
        for header_name, header_value in extra:
            out += f"{header_name}: {header_value}\r\n".encode("utf-8")
        out += b"\r\n" + bytes(value) + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", bytes(out)


def run_binary(args, env=None, timeout=5, cwd=None):
    """Runs the binary to its end (for command-line tests), in a temporary working directory.

    Output is captured as bytes; env is laid over os.environ like Server's.
    """
    with tempfile.TemporaryDirectory(prefix="kestrum-cli-") as tmp:
        return subprocess.run([binary_path(), *args], cwd=cwd or tmp, env=_child_env(env),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
