"""The signed upload as a client meets it: what is stored, where, with which bits, and the one envelope that
answers every request, with the log line of the two file-system failures that are logged."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server, multipart, read_response, signed_query

MEMORY_BUDGET = 33554432
VALUE_ALLOWANCE = 44040192

UPLOADED = "文件上传成功"
EXPIRED = "签名过期"
BAD_SIGNATURE = "签名验证失败"
NO_FILE = "文件获取失败"
NOT_CREATED = "文件创建失败"
FOLDER_NOT_CREATED = "文件夹创建失败"
NOT_UPLOADED = "文件上传失败"

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def envelope(code, msg):
    return json.dumps({"code": code, "msg": msg}, ensure_ascii=False, separators=(",", ":")).encode()


def upload(server, file_path, content=b"", *, date=None, query=None, parts=None, content_type=None,
           body=None, headers=None):
    """POST /api_upload, signed for file_path unless a query is given; the content goes in a part "file"."""
    if query is None:
        query = signed_query(server.token, file_path, date)
    if body is None:
        multipart_type, body = multipart(parts if parts is not None else [("file", content, "f.bin")])
        content_type = content_type or multipart_type
    sent = dict(headers or {})
    if content_type is not None:
        sent["Content-Type"] = content_type
    return server.request("POST", "/api_upload?" + query, headers=sent, body=body, timeout=60)


def tree(directory):
    """Every entry under directory, relative, with a trailing "/" for directories."""
    entries = []
    for base, dirs, files in os.walk(directory):
        rel = os.path.relpath(base, directory)
        for name in dirs:
            entries.append(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            entries.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(entries)


def spill_descriptors(server, spill_dir):
    """The server's open descriptors on files in spill_dir (spill files are unlinked but still open)."""
    found = []
    fd_dir = f"/proc/{server.pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith(str(spill_dir) + "/"):
            found.append(target)
    return found


def request_head(server, query, content_type, length=None, extra=()):
    lines = [f"POST /api_upload?{query} HTTP/1.1", f"Host: 127.0.0.1:{server.port}",
             f"Content-Type: {content_type}"]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class UploadCase(unittest.TestCase):
    """A server per test class, and the checks every upload reply shares."""

    server_options = {}

    @classmethod
    def setUpClass(cls):
        cls.server = Server(**cls.server_options)
        cls.server.wait_for_output("stderr", "系统启动成功")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.root = self.server.root
        for entry in self.root.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        self.log_mark = len(self.server.stderr())

    def new_log(self):
        text = self.server.stderr()[self.log_mark:]
        self.log_mark += len(text)
        return text

    def assertEnvelope(self, response, code, msg):
        self.assertEqual(response.status, code, response.body.decode(errors="replace"))
        self.assertEqual(response.reason, {200: "OK", 402: "Payment Required"}[code])
        self.assertEqual(response.headers.get("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(response.body, envelope(code, msg))
        self.assertEqual(response.headers.get("Content-Length"), str(len(response.body)))

    def assertLogged(self, line):
        """The request logged exactly this one line (and nothing else) before its reply."""
        self.assertRegex(self.new_log(), "^" + LOG_PREFIX + re.escape(line) + "\n$")

    def assertNothingLogged(self):
        self.assertEqual(self.new_log(), "")


class StoredContentTest(UploadCase):
    def test_content_is_stored_byte_for_byte_at_the_storage_path(self):
        every_byte = bytes(range(256)) * 3 + b"\r\n--not-a-boundary\r\n\r\n"
        cases = [  # file path, content, where it lands, what the test prepares
            ("a/b/c.txt", every_byte, "a/b/c.txt", None),
            ("c.txt", b"plain", "c.txt", None),
            ("/x.txt", b"leading slash", "x.txt", None),
            ("/x/y.txt", b"nested under a leading slash", "x/y.txt", None),
            ("a/../x.txt", b"through a", "x.txt", "a"),
            ("a//b/./c.txt", b"odd separators", "a/b/c.txt", None),
            ("empty.txt", b"", "empty.txt", None),
            ("名字 with blanks & signs.txt", b"unicode", "名字 with blanks & signs.txt", None),
        ]
        for file_path, content, stored, prepared_dir in cases:
            with self.subTest(file_path=file_path):
                self.setUp()
                if prepared_dir:
                    (self.root / prepared_dir).mkdir()
                response = upload(self.server, file_path, content)
                self.assertEnvelope(response, 200, UPLOADED)
                self.assertEqual((self.root / stored).read_bytes(), content)
                self.assertNothingLogged()

    def test_first_file_part_named_file_is_stored(self):
        parts = [("other", b"not this", "o.bin"),
                 ("file", b"a form value, not a file"),
                 ("File", b"other letter case", "F.bin"),
                 {"name": "file", "value": b"first", "filename": "1.bin"},
                 {"name": "file", "value": b"second", "filename": "2.bin"}]
        self.assertEnvelope(upload(self.server, "two.txt", parts=parts), 200, UPLOADED)
        self.assertEqual((self.root / "two.txt").read_bytes(), b"first")

    def test_quoted_printable_is_stored_decoded_and_base64_as_sent(self):
        cases = [("quoted-printable", b"caf=C3=A9 =3D soft=\r\nbreak", "café = softbreak".encode()),
                 ("Quoted-Printable", b"x=41", b"xA"),
                 ("base64", b"aGVsbG8=", b"aGVsbG8=")]
        for encoding, sent, stored in cases:
            with self.subTest(encoding=encoding):
                parts = [{"name": "file", "value": sent, "filename": "t.txt",
                          "headers": [("Content-Transfer-Encoding", encoding)]}]
                self.assertEnvelope(upload(self.server, "t.txt", parts=parts), 200, UPLOADED)
                self.assertEqual((self.root / "t.txt").read_bytes(), stored)

    def test_a_shorter_upload_over_a_longer_file_leaves_exactly_the_new_content(self):
        (self.root / "over.txt").write_bytes(b"0123456789" * 1000)
        self.assertEnvelope(upload(self.server, "over.txt", b"short"), 200, UPLOADED)
        self.assertEqual((self.root / "over.txt").read_bytes(), b"short")
        self.assertEnvelope(upload(self.server, "over.txt", b""), 200, UPLOADED)
        self.assertEqual((self.root / "over.txt").read_bytes(), b"")

    def test_an_existing_file_keeps_its_bits(self):
        target = self.root / "kept.txt"
        target.write_bytes(b"old content that is longer")
        target.chmod(0o600)
        self.assertEnvelope(upload(self.server, "kept.txt", b"new"), 200, UPLOADED)
        self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o600)
        self.assertTrue(target.read_bytes().startswith(b"new"))

    def test_an_upload_through_a_symbolic_link_to_a_directory(self):
        (self.root / "real").mkdir()
        (self.root / "link").symlink_to("real")
        self.assertEnvelope(upload(self.server, "link/f.txt", b"via link"), 200, UPLOADED)
        self.assertEqual((self.root / "real" / "f.txt").read_bytes(), b"via link")

    def test_a_chunked_request_body(self):
        content = os.urandom(100000)
        content_type, body = multipart([("file", content, "c.bin")])
        pieces = [body[i:i + 7777] for i in range(0, len(body), 7777)]
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
        head = request_head(self.server, signed_query(self.server.token, "chunked.bin"), content_type,
                            extra=["Transfer-Encoding: chunked"])
        with self.server.connect(timeout=20) as sock:
            sock.sendall(head + chunked)
            status, headers, body, _ = read_response(sock)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, envelope(200, UPLOADED))
        self.assertEqual((self.root / "chunked.bin").read_bytes(), content)

    def test_concurrent_uploads_creating_the_same_new_directories_all_succeed(self):
        count = 8
        responses = [None] * count
        start = threading.Barrier(count)

        def send(i):
            start.wait()
            responses[i] = upload(self.server, f"same/new/dir/f{i}.txt", b"%d" % i)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        for i, response in enumerate(responses):
            self.assertEnvelope(response, 200, UPLOADED)
            self.assertEqual((self.root / f"same/new/dir/f{i}.txt").read_bytes(), b"%d" % i)
        self.assertNothingLogged()


class RefusalTest(UploadCase):
    """Every refusal of the failure table: its envelope, its log line or none, and what it leaves behind."""

    def test_expiry_and_signature(self):
        now = int(time.time())
        good = signed_query(self.server.token, "s.txt")
        tampered = signed_query(self.server.token, "s.txt").replace("file_path=s.txt", "file_path=t.txt")
        upper = signed_query(self.server.token, "s.txt")
        upper = upper[:upper.index("sign=") + 5] + upper[upper.index("sign=") + 5:].upper()
        malformed_type, malformed_body = "multipart/form-data; boundary=x", b"--x\r\nnot a header\r\n"
        cases = [  # label, query, content type, body, message
            ("expired, with a malformed body", signed_query(self.server.token, "s.txt", now - 5),
             malformed_type, malformed_body, EXPIRED),
            ("expired and wrongly signed", signed_query("other", "s.txt", now - 5), None, None, EXPIRED),
            ("date missing", "appkey=app&file_path=s.txt&sign=0", None, None, EXPIRED),
            ("date not a number", "appkey=app&date=12abc&file_path=s.txt&sign=0", None, None, EXPIRED),
            ("negative date", signed_query(self.server.token, "s.txt", -1), None, None, EXPIRED),
            ("other token", signed_query("other", "s.txt"), None, None, BAD_SIGNATURE),
            ("path differs from the signed one", tampered, None, None, BAD_SIGNATURE),
            ("uppercase signature", upper, None, None, BAD_SIGNATURE),
            ("wrong signature, malformed body", signed_query("other", "s.txt"), malformed_type, malformed_body,
             BAD_SIGNATURE),
            ("good, for comparison", good, None, None, UPLOADED),
        ]
        for label, query, content_type, body, message in cases:
            with self.subTest(label):
                self.setUp()
                response = upload(self.server, "s.txt", b"content", query=query, content_type=content_type,
                                  body=body)
                self.assertEnvelope(response, 200 if message == UPLOADED else 402, message)
                self.assertNothingLogged()
                self.assertEqual(tree(self.root), [] if message != UPLOADED else ["s.txt"])

    def test_a_date_equal_to_the_current_second_is_accepted(self):
        # Start early in a second so that the server reads the same second.
        while time.time() % 1 > 0.5:
            time.sleep(0.05)
        now = int(time.time())
        self.assertEnvelope(upload(self.server, "now.txt", b"n", date=now), 200, UPLOADED)
        self.assertEnvelope(upload(self.server, "past.txt", b"p", date=now - 1), 402, EXPIRED)

    def test_no_file_part(self):
        token = self.server.token
        form_type, form_body = multipart([("file", b"content", "f.bin")], boundary="b0")
        part = b'--b0\r\nContent-Disposition: form-data; name="file"; filename="f.bin"\r\n\r\ncontent'
        cases = [  # label, content type, body, extra query
            ("no Content-Type", None, b"anything", ""),
            ("urlencoded", "application/x-www-form-urlencoded", b"file=content", ""),
            ("text/plain", "text/plain", form_body, ""),
            ("multipart without boundary", "multipart/form-data", form_body, ""),
            ("multipart with an empty boundary", 'multipart/form-data; boundary=""', form_body, ""),
            ("multipart/mixed", "multipart/mixed; boundary=b0", form_body, ""),
            ("no closing boundary", form_type, part + b"\r\n", ""),
            ("closing boundary cut short", form_type, form_body[:-5], ""),
            ("a line where a boundary was expected", form_type, part + b"\r\n--b0 junk\r\n--b0--\r\n", ""),
            ("an unreadable header block", form_type,
             form_body.replace(b"Content-Type: application/octet-stream", b"no colon here"), ""),
            ("no part named file", *multipart([("data", b"x", "f.bin")]), ""),
            ("part named file without a filename", *multipart([("file", b"a value")]), ""),
            ("part named file with an empty filename", *multipart([("file", b"v", "")]), ""),
            ("part named File", *multipart([("File", b"v", "f.bin")]), ""),
            ("query pair with a semicolon", form_type, form_body, "&x=1;2"),
            ("query pair with a bad escape", form_type, form_body, "&x=%zz"),
        ]
        for label, content_type, body, extra_query in cases:
            with self.subTest(label):
                self.setUp()
                query = signed_query(token, "f.txt") + extra_query
                response = upload(self.server, "f.txt", query=query, content_type=content_type, body=body)
                self.assertEnvelope(response, 402, NO_FILE)
                self.assertEqual(tree(self.root), [])
                if ";" in extra_query:
                    # the frame's own warning about the ";", written after the reply
                    self.server.wait_for_output("stderr", "holds a \";\"")
                    self.assertNotIn("open ", self.new_log())
                else:
                    self.assertNothingLogged()
        self.assertEnvelope(upload(self.server, "f.txt", query=signed_query(token, "f.txt"),
                                   content_type=form_type, body=form_body), 200, UPLOADED)

    def test_paths_that_climb_above_the_root_create_nothing_anywhere(self):
        with tempfile.TemporaryDirectory(prefix="kestrum-parent-") as parent:
            root = pathlib.Path(parent) / "root"
            root.mkdir()
            with Server(root=root) as server:
                server.wait_for_output("stderr", "系统启动成功")
                mark = len(server.stderr())
                for file_path in ["../x.txt", "a/../../x.txt", "..", "a/b/../../../x/y.txt", "//../x.txt"]:
                    with self.subTest(file_path=file_path):
                        self.assertEnvelope(upload(server, file_path, b"escape"), 402, NOT_CREATED)
                        self.assertEqual(tree(parent), ["root/"])
                self.assertEqual(server.stderr()[mark:], "")

    def test_open_failures_are_logged(self):
        cases = [  # file path, what the test prepares, logged line, what is left
            ("dir/", None, "open ./dir/: is a directory", ["dir/"]),
            ("", None, "open ./: is a directory", []),
            ("a/../x.txt", None, "open ./a/../x.txt: no such file or directory", []),
            ("d/sub/..", None, "open ./d/sub/..: is a directory", ["d/", "d/sub/"]),
            ("a\0b", None, "open ./a\0b: invalid argument", []),
            ("exists", "dir", "open ./exists: is a directory", ["exists/"]),
            ("dangling", "dangling link", "open ./dangling: no such file or directory", ["dangling"]),
        ]
        for file_path, prepared, line, left in cases:
            with self.subTest(file_path=file_path):
                self.setUp()
                if prepared == "dir":
                    (self.root / file_path).mkdir()
                elif prepared == "dangling link":
                    (self.root / file_path).symlink_to("no/such/place")
                response = upload(self.server, file_path, b"content")
                self.assertEnvelope(response, 402, NOT_CREATED)
                self.assertLogged(line)
                self.assertEqual(tree(self.root), left)

    def test_directory_failures_are_not_logged(self):
        cases = [  # file path, file the test puts in the way, what is left
            ("a/b.txt", "a", ["a"]),
            ("a/b/c/d.txt", "a/b", ["a/", "a/b"]),
            ("x/y/z/w.txt", "x", ["x"]),
            ("n\0/b.txt", None, []),
            ("m/n\0/o/b.txt", None, ["m/"]),  # created up to the element holding the NUL
        ]
        for file_path, blocking_file, left in cases:
            with self.subTest(file_path=file_path):
                self.setUp()
                if blocking_file:
                    (self.root / blocking_file).parent.mkdir(parents=True, exist_ok=True)
                    (self.root / blocking_file).write_bytes(b"in the way")
                response = upload(self.server, file_path, b"content")
                self.assertEnvelope(response, 402, FOLDER_NOT_CREATED)
                self.assertNothingLogged()
                self.assertEqual(tree(self.root), left)
                if blocking_file:
                    self.assertEqual((self.root / blocking_file).read_bytes(), b"in the way")


    def test_a_path_deeper_than_the_file_system_allows(self):
        # Far more elements than a path may hold: the directories are made until the name grows too long.
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", str(self.root / "d")], check=True)
        response = upload(self.server, "d/" * 150000 + "x.txt", b"deep")
        self.assertEnvelope(response, 402, FOLDER_NOT_CREATED)
        self.assertNothingLogged()
        self.assertTrue((self.root / "d" / "d").is_dir())
        self.assertEnvelope(upload(self.server, "after.txt", b"still serving"), 200, UPLOADED)


class ExpectContinueTest(UploadCase):
    def exchange(self, query, send_body_after_continue):
        content_type, body = multipart([("file", b"continued", "c.bin")])
        head = request_head(self.server, query, content_type, len(body), ["Expect: 100-continue"])
        with self.server.connect(timeout=10) as sock:
            sock.sendall(head)
            status, headers, reply, rest = read_response(sock)
            interim = None
            if send_body_after_continue:
                interim = status
                sock.sendall(body)
                status, headers, reply, rest = read_response(sock, rest)
            return interim, status, reply

    def test_refused_requests_get_no_interim_response(self):
        now = int(time.time())
        for label, query, message in [
                ("expired", signed_query(self.server.token, "e.txt", now - 10), EXPIRED),
                ("wrongly signed", signed_query("other", "e.txt"), BAD_SIGNATURE)]:
            with self.subTest(label):
                _, status, reply = self.exchange(query, False)
                self.assertEqual(status, "HTTP/1.1 402 Payment Required")
                self.assertEqual(reply, envelope(402, message))
        self.assertEqual(tree(self.root), [])

    def test_an_accepted_request_gets_continue_before_its_reply(self):
        interim, status, reply = self.exchange(signed_query(self.server.token, "c.txt"), True)
        self.assertEqual(interim, "HTTP/1.1 100 Continue")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(reply, envelope(200, UPLOADED))
        self.assertEqual((self.root / "c.txt").read_bytes(), b"continued")


class PermissionBitsTest(unittest.TestCase):
    def test_created_entries_get_0755_less_the_umask(self):
        for umask, expected in [(0o022, 0o755), (0o077, 0o700), (0o000, 0o755), (0o027, 0o750)]:
            with self.subTest(umask=oct(umask)):
                with Server(umask=umask) as server:
                    response = upload(server, "a/b/c.txt", b"bits")
                    self.assertEqual(response.status, 200)
                    for entry in ["a", "a/b", "a/b/c.txt"]:
                        self.assertEqual(stat.S_IMODE((server.root / entry).stat().st_mode), expected, entry)


class SpillTest(unittest.TestCase):
    """Content beyond the in-memory budget goes through a spill file in TMPDIR, which is gone after the reply."""

    @classmethod
    def setUpClass(cls):
        cls.spill_dir = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-spill-"))
        cls.server = Server(env={"TMPDIR": str(cls.spill_dir)})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.spill_dir, ignore_errors=True)

    def setUp(self):
        for entry in self.server.root.iterdir():
            entry.unlink()

    def assertNoSpillLeft(self):
        self.assertEqual(os.listdir(self.spill_dir), [])
        self.assertEqual(spill_descriptors(self.server, self.spill_dir), [])

    def upload_watching_spill(self, file_path, parts):
        """Sends all but the last two bytes, notes whether a spill file is open then, sends the rest.

        Returns (spilled, status line, reply body)."""
        content_type, body = multipart(parts)
        head = request_head(self.server, signed_query(self.server.token, file_path), content_type, len(body))
        with self.server.connect(timeout=60) as sock:
            sock.sendall(head + body[:-2])
            deadline = time.monotonic() + 5
            spilled = False
            while time.monotonic() < deadline and not spilled:
                spilled = bool(spill_descriptors(self.server, self.spill_dir))
                time.sleep(0.05)
            sock.sendall(body[-2:])
            status, _, reply, _ = read_response(sock)
        return spilled, status, reply

    def test_a_part_up_to_the_budget_stays_in_memory_and_a_larger_one_spills(self):
        for size, spills in [(MEMORY_BUDGET, False), (MEMORY_BUDGET + 1, True), (3 * MEMORY_BUDGET // 2, True)]:
            with self.subTest(size=size):
                content = os.urandom(size)
                spilled, status, reply = self.upload_watching_spill("big.bin", [("file", content, "big.bin")])
                self.assertEqual(spilled, spills)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(reply, envelope(200, UPLOADED))
                stored = (self.server.root / "big.bin").read_bytes()
                self.assertEqual(len(stored), size)
                self.assertEqual(hashlib.sha256(stored).digest(), hashlib.sha256(content).digest())
                self.assertNoSpillLeft()

    def test_values_up_to_the_allowance_beside_a_spilled_file(self):
        content = os.urandom(MEMORY_BUDGET + 1)
        half = VALUE_ALLOWANCE // 2
        for extra, message in [(0, UPLOADED), (1, NO_FILE)]:
            with self.subTest(extra=extra):
                parts = [("v1", b"v" * half), ("file", content, "f.bin"), ("v2", b"w" * (half + extra))]
                response = upload(self.server, "values.bin", parts=parts)
                self.assertEqual(response.status, 200 if message == UPLOADED else 402)
                self.assertEqual(response.body, envelope(response.status, message))
                self.assertNoSpillLeft()
        self.assertEqual((self.server.root / "values.bin").read_bytes(), content)

    def test_a_wrongly_signed_large_body_is_never_read(self):
        content_type, body = multipart([("file", b"\0" * (MEMORY_BUDGET + 4 * 1048576), "f.bin")])
        head = request_head(self.server, signed_query("other", "never.bin"), content_type, len(body))
        seen_spill = []
        with self.server.connect(timeout=20) as sock:
            def send_body():
                try:
                    sock.sendall(body)
                except OSError:
                    pass  # the server may close before taking it all

            sock.sendall(head)
            sender = threading.Thread(target=send_body)
            sender.start()
            seen_spill += spill_descriptors(self.server, self.spill_dir)
            status, _, reply, _ = read_response(sock)
            seen_spill += spill_descriptors(self.server, self.spill_dir)
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed by the server
            sender.join(20)
        self.assertEqual(status, "HTTP/1.1 402 Payment Required")
        self.assertEqual(reply, envelope(402, BAD_SIGNATURE))
        self.assertEqual(seen_spill, [])
        self.assertNoSpillLeft()
        self.assertEqual(tree(self.server.root), [])


class FullDiskTest(unittest.TestCase):
    """A storage root on a small tmpfs: the copy runs out of space part way."""

    def setUp(self):
        self.mount_point = tempfile.mkdtemp(prefix="kestrum-full-")
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.mount_point],
                                capture_output=True)
        if result.returncode != 0:
            os.rmdir(self.mount_point)
            self.skipTest("cannot mount a tmpfs here: " + result.stderr.decode(errors="replace").strip())
        self.spill_dir = tempfile.mkdtemp(prefix="kestrum-full-spill-")

    def tearDown(self):
        subprocess.run(["umount", self.mount_point], check=False)
        os.rmdir(self.mount_point)
        shutil.rmtree(self.spill_dir, ignore_errors=True)

    def test_a_full_disk_keeps_the_bytes_written_before(self):
        # 2 MiB is copied from memory; a part over the budget comes from a spill file on another file system.
        for size in [2 * 1048576, MEMORY_BUDGET + 1]:
            with self.subTest(size=size):
                content = os.urandom(size)
                server = Server(root=self.mount_point, env={"TMPDIR": self.spill_dir})
                try:
                    server.wait_for_output("stderr", "系统启动成功")
                    mark = len(server.stderr())
                    response = upload(server, "big.bin", content)
                    self.assertEqual(response.status, 402)
                    self.assertEqual(response.body, envelope(402, NOT_UPLOADED))
                    self.assertRegex(server.stderr()[mark:],
                                     "^" + LOG_PREFIX + "write ./big.bin: no space left on device\n$")
                    stored = (pathlib.Path(self.mount_point) / "big.bin").read_bytes()
                    self.assertGreater(len(stored), 0)
                    self.assertLess(len(stored), size)
                    self.assertEqual(stored, content[:len(stored)])
                finally:
                    server.stop()
                os.unlink(pathlib.Path(self.mount_point) / "big.bin")


if __name__ == "__main__":
    unittest.main()
