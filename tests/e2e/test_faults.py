"""Faults around the service: clients that vanish mid-transfer, a storage root that cannot be written, a
missing spill directory, too few descriptors, and a crowd of idle and slow connections. The process must
survive each, give back what it held, and go on serving."""

import os
import pathlib
import re
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from harness import Server, multipart, read_response, signed_query

MEMORY_BUDGET = 33554432
UPLOADED = "文件上传成功"
NO_FILE = "文件获取失败"
NOT_CREATED = "文件创建失败"
FOLDER_NOT_CREATED = "文件夹创建失败"
REMOVE_FAILED = "文件删除失败"
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SMALL = b"a small file\n"


def envelope(code, msg):
    return ('{"code":%d,"msg":"%s"}' % (code, msg)).encode()


def descriptors(pid):
    return sorted(os.listdir(f"/proc/{pid}/fd"), key=int)


def descriptor_targets(pid):
    targets = []
    for fd in descriptors(pid):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return targets


def quiet_descriptors(pid, timeout=5):
    """The number of descriptors once it has stayed the same for half a second: closing connections linger."""
    deadline = time.monotonic() + timeout
    count, steady_since = len(descriptors(pid)), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = len(descriptors(pid))
        if now != count:
            count, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since >= 0.5:
            break
    return count


def settle_descriptors(pid, baseline, timeout=10):
    """Waits until the process holds no more descriptors than baseline; returns the count it ended with."""
    deadline = time.monotonic() + timeout
    while True:
        count = len(descriptors(pid))
        if count <= baseline or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def reset_on_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def read_reply(sock):
    """One reply with a Content-Length body; returns (status, body)."""
    status, _, body, _ = read_response(sock)
    return int(status.split(" ", 2)[1]), body


def upload(server, file_path, content, timeout=60):
    content_type, body = multipart([("file", content, "f.bin")])
    return server.request("POST", "/api_upload?" + signed_query(server.token, file_path),
                          headers={"Content-Type": content_type}, body=body, timeout=timeout)


class VanishingClientTest(unittest.TestCase):
    """Clients that close while a large reply is being sent or while a large body is being received."""

    @classmethod
    def setUpClass(cls):
        cls.spill_dir = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-spill-"))
        cls.server = Server(env={"TMPDIR": str(cls.spill_dir)})
        cls.server.wait_for_output("stderr", "系统启动成功")
        uploads = cls.server.root / "uploads"
        uploads.mkdir()
        (uploads / "big.bin").write_bytes(bytes(range(256)) * (64 * 4096))  # 64 MiB
        (uploads / "small.txt").write_bytes(SMALL)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.spill_dir, ignore_errors=True)

    def setUp(self):
        self.baseline = quiet_descriptors(self.server.pid)

    def tearDown(self):
        self.assertTrue(self.server.alive())
        self.assertEqual(settle_descriptors(self.server.pid, self.baseline), self.baseline,
                         descriptor_targets(self.server.pid))
        reply = self.server.request("GET", "/uploads/small.txt")
        self.assertEqual((reply.status, reply.body), (200, SMALL))

    def test_closing_during_a_large_download(self):
        requests = ["GET /uploads/big.bin HTTP/1.1\r\nHost: x\r\n\r\n",
                    "GET /uploads/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-60000000\r\n\r\n",
                    "GET /uploads/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-30000000,40000000-\r\n\r\n"]
        client_ports = []
        for i in range(12):
            with self.subTest(attempt=i):
                sock = self.server.connect(timeout=10)
                client_ports.append(sock.getsockname()[1])
                sock.sendall(requests[i % len(requests)].encode())
                got = 0
                while got < 1048576:  # under way; far more than the socket buffers hold is still to come
                    got += len(sock.recv(65536))
                if i % 2:
                    reset_on_close(sock)
                sock.close()
        # Each broken transfer is reported with both ends of its connection and logged with its request.
        for port in client_ports:
            self.server.wait_for_output(
                "stderr", rf"write tcp 127\.0\.0\.1:{self.server.port}->127\.0\.0\.1:{port}: write: "
                          r"(broken pipe|connection reset by peer)\r?\nGET /uploads/big\.bin HTTP/1\.1")
        self.server.wait_for_output("stdout", rf"Error #01: write tcp 127\.0\.0\.1:{self.server.port}->"
                                              rf"127\.0\.0\.1:{client_ports[-1]}: write: ")

    def test_closing_during_a_large_upload(self):
        cases = [  # content size, bytes of the body sent before the client goes away
            (8 * 1048576, 4 * 1048576),  # held in memory
            (MEMORY_BUDGET + 4 * 1048576, MEMORY_BUDGET + 1048576),  # written to a spill file
            (MEMORY_BUDGET + 4 * 1048576, 1000),  # inside the first part's head
        ]
        for size, sent in cases:
            with self.subTest(size=size, sent=sent):
                content_type, body = multipart([("file", b"u" * size, "f.bin")])
                head = (f"POST /api_upload?{signed_query(self.server.token, 'uploads/gone.bin')} HTTP/1.1\r\n"
                        f"Host: x\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n\r\n")
                with self.server.connect(timeout=30) as sock:
                    sock.sendall(head.encode() + body[:sent])
                    if sent > MEMORY_BUDGET:
                        # The spill file is open and already unlinked: the directory never shows it.
                        self.assertTrue(self.wait_for_spill_descriptor(), descriptor_targets(self.server.pid))
                        self.assertEqual(os.listdir(self.spill_dir), [])
                    else:
                        time.sleep(0.2)
                    reset_on_close(sock)
                self.assertEqual(settle_descriptors(self.server.pid, self.baseline), self.baseline)
                self.assertFalse((self.server.root / "uploads" / "gone.bin").exists())
                self.assertEqual(os.listdir(self.spill_dir), [])

    def wait_for_spill_descriptor(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(t.startswith(str(self.spill_dir) + "/multipart-") and t.endswith(" (deleted)")
                   for t in descriptor_targets(self.server.pid)):
                return True
            time.sleep(0.02)
        return False


class ReadOnlyRootTest(unittest.TestCase):
    """A storage root the process cannot write: a read-only bind mount (root ignores permission bits)."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-ro-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        (self.root / "uploads").mkdir()
        (self.root / "uploads" / "kept.txt").write_bytes(SMALL)
        if os.geteuid() == 0:
            mounted = subprocess.run(["mount", "--bind", str(self.root), str(self.root)], capture_output=True)
            if mounted.returncode != 0:
                self.skipTest("cannot bind-mount here: " + mounted.stderr.decode(errors="replace").strip())
            self.addCleanup(subprocess.run, ["umount", str(self.root)], check=False)
            remounted = subprocess.run(["mount", "-o", "remount,ro,bind", str(self.root)], capture_output=True)
            if remounted.returncode != 0:
                self.skipTest("cannot remount read-only: " + remounted.stderr.decode(errors="replace").strip())
            self.error_text = "read-only file system"
        else:
            for directory in (self.root / "uploads", self.root):
                directory.chmod(0o555)
                self.addCleanup(directory.chmod, 0o755)
            self.error_text = "permission denied"
        self.server = Server(root=self.root)
        self.addCleanup(self.server.stop)  # runs before the unmount: cleanups run last in, first out
        self.server.wait_for_output("stderr", "系统启动成功")

    def test_writes_fail_with_their_messages_and_reads_go_on(self):
        cases = [  # file path, message, logged line
            ("uploads/new.txt", NOT_CREATED, f"open ./uploads/new.txt: {self.error_text}"),
            ("uploads/kept.txt", NOT_CREATED, f"open ./uploads/kept.txt: {self.error_text}"),
            ("uploads/sub/new.txt", FOLDER_NOT_CREATED, None),
        ]
        for file_path, message, logged in cases:
            with self.subTest(file_path=file_path):
                mark = len(self.server.stderr())
                reply = upload(self.server, file_path, b"new content")
                self.assertEqual((reply.status, reply.body), (402, envelope(402, message)))
                log = self.server.stderr()[mark:]
                if logged:
                    self.assertRegex(log, "^" + LOG_PREFIX + re.escape(logged) + "\n$")
                else:
                    self.assertEqual(log, "")
        reply = self.server.request("DELETE", "/api_remove?" + signed_query(self.server.token, "uploads/kept.txt"))
        self.assertEqual((reply.status, reply.body), (402, envelope(402, REMOVE_FAILED)))
        self.assertEqual((self.root / "uploads" / "kept.txt").read_bytes(), SMALL)
        self.assertEqual(sorted(os.listdir(self.root / "uploads")), ["kept.txt"])
        reply = self.server.request("GET", "/uploads/kept.txt")
        self.assertEqual((reply.status, reply.body), (200, SMALL))


class MissingSpillDirectoryTest(unittest.TestCase):
    def test_only_parts_that_must_spill_fail(self):
        with Server(env={"TMPDIR": f"/nonexistent-kestrum-{uuid.uuid4().hex}/tmp"}) as server:
            server.wait_for_output("stderr", "系统启动成功")
            mark = len(server.stderr())
            reply = upload(server, "spilled.bin", b"s" * (MEMORY_BUDGET + 1))
            self.assertEqual((reply.status, reply.body), (402, envelope(402, NO_FILE)))
            self.assertFalse((server.root / "spilled.bin").exists())
            for size in (0, 100, MEMORY_BUDGET):
                with self.subTest(size=size):
                    content = os.urandom(size)
                    reply = upload(server, f"kept-{size}.bin", content)
                    self.assertEqual((reply.status, reply.body), (200, envelope(200, UPLOADED)))
                    self.assertEqual((server.root / f"kept-{size}.bin").read_bytes(), content)
            self.assertEqual(server.stderr()[mark:], "")


class DescriptorExhaustionTest(unittest.TestCase):
    LIMIT = 64

    def test_accept_failures_are_logged_and_retried_until_descriptors_come_back(self):
        limit = self.LIMIT
        server = Server(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        self.addCleanup(server.stop)
        server.wait_for_output("stderr", "系统启动成功")
        (server.root / "uploads").mkdir()
        (server.root / "uploads" / "small.txt").write_bytes(SMALL)
        # UndefinedBehaviorSanitizer checks a type's first use through a pipe, which a process without free
        # descriptors cannot open, and then reports a false fault. A malformed request makes the server
        # linger on a timer before its descriptors run out, so the timer types are known by then.
        self.assertTrue(server.raw(b"MALFORMED\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        baseline = quiet_descriptors(server.pid)
        crowd = [server.connect() for _ in range(limit + 40)]
        try:
            prefix = "^" + LOG_PREFIX + re.escape(f"Accept error: accept tcp 127.0.0.1:{server.port}: "
                                                  "too many open files; retrying in ")
            server.wait_for_output("stderr", re.compile(prefix + "5ms$", re.M))
            server.wait_for_output("stderr", re.compile(prefix + "10ms$", re.M))
            server.wait_for_output("stderr", re.compile(prefix + "1s$", re.M), timeout=10)  # capped
            delays = re.findall(prefix + r"(\S+)$", server.stderr(), re.M)
            self.assertLessEqual(set(delays), {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms",
                                               "1s"})
        finally:
            for sock in crowd:
                sock.close()
        started = time.monotonic()
        reply = server.request("GET", "/uploads/small.txt", timeout=10)
        self.assertEqual((reply.status, reply.body), (200, SMALL))
        self.assertLess(time.monotonic() - started, 5)  # one retry delay of at most 1 s, with room
        self.assertTrue(server.alive())
        self.assertEqual(settle_descriptors(server.pid, baseline), baseline)


class CrowdTest(unittest.TestCase):
    """5,000 idle keep-alive connections and 50 clients that send their head a byte a second."""

    IDLE = 5000
    SLOW = 50

    def setUp(self):
        wanted = self.IDLE + self.SLOW + 500
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"the descriptor limit {hard} is below the {wanted} this test needs")
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.server = Server(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted)))
        self.addCleanup(self.server.stop)
        (self.server.root / "uploads").mkdir()
        (self.server.root / "uploads" / "small.txt").write_bytes(SMALL)

    def test_a_new_client_is_answered_while_the_crowd_waits(self):
        baseline = quiet_descriptors(self.server.pid)
        idle = []
        slow = []
        stop = threading.Event()
        dribbler = None
        try:
            for _ in range(self.IDLE):
                idle.append(self.server.connect(timeout=30))
            request = b"GET /uploads/small.txt HTTP/1.1\r\nHost: x\r\n\r\n"
            for sock in idle:  # one request each, so they idle as kept-alive connections
                sock.sendall(request)
            for sock in idle:
                self.assertEqual(read_reply(sock), (200, SMALL))
            slow = [self.server.connect(timeout=30) for _ in range(self.SLOW)]
            head = b"GET /uploads/small.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 60

            def dribble():
                for i in range(len(head)):
                    for sock in slow:
                        sock.send(head[i:i + 1])
                    if stop.wait(1):
                        return

            dribbler = threading.Thread(target=dribble)
            dribbler.start()
            time.sleep(1.5)
            self.assertGreaterEqual(len(descriptors(self.server.pid)), baseline + self.IDLE + self.SLOW)
            for i in range(5):
                with self.subTest(request=i):
                    started = time.monotonic()
                    reply = self.server.request("GET", "/uploads/small.txt", timeout=10)
                    elapsed = time.monotonic() - started
                    self.assertEqual((reply.status, reply.body), (200, SMALL))
                    self.assertLess(elapsed, 2.0)  # liveness, not speed
            # a kept-alive connection from the crowd still carries a request
            idle[1234].sendall(request)
            self.assertEqual(read_reply(idle[1234]), (200, SMALL))
        finally:
            stop.set()
            if dribbler:
                dribbler.join()
            for sock in idle + slow:
                sock.close()
        self.assertTrue(self.server.alive())
        self.assertEqual(settle_descriptors(self.server.pid, baseline, timeout=20), baseline)


if __name__ == "__main__":
    unittest.main()
