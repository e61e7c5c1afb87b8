"""Hostile input against the three routes: paths that try to leave the storage root, and requests that
break HTTP. Nothing outside the root (for downloads: outside uploads/) may be created, written, removed or
served; every request gets its answer and the server keeps serving."""

import json
import os
import pathlib
import re
import shutil
import socket
import tempfile
import time
import unittest
import urllib.parse

from harness import Server, multipart, sign, signed_query

UPLOADED = "文件上传成功"
NO_FILE = "文件获取失败"
NOT_CREATED = "文件创建失败"
FOLDER_NOT_CREATED = "文件夹创建失败"
REMOVED = "文件删除成功"
REMOVE_FAILED = "文件删除失败"

SENTINEL = b"SENTINEL next to the storage root\n"
SECRET = b"SECRET in the storage root, outside uploads/\n"
INSIDE = b"inside uploads/\n"
LISTING = b"<pre>\n</pre>\n"
HEAD_LIMIT = 1048576 + 4096
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def envelope(code, msg):
    return json.dumps({"code": code, "msg": msg}, ensure_ascii=False, separators=(",", ":")).encode()


def snapshot(directory, skip):
    """Every entry under directory but the subtree skip: kind, bytes or link target, inode and times."""
    found = {}
    for base, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if pathlib.Path(base, d) != skip]
        for name in dirs + files:
            path = pathlib.Path(base, name)
            info = path.lstat()
            if path.is_symlink():
                what = ("link", os.readlink(path))
            elif path.is_dir():
                what = ("dir",)
            else:
                what = ("file", path.read_bytes())
            found[str(path.relative_to(directory))] = (what, info.st_ino, info.st_mtime_ns, info.st_mode)
    return found


def entries(directory):
    """Relative paths of everything under directory (directories with a final "/"), links not followed."""
    out = set()
    for base, dirs, files in os.walk(directory):
        rel = pathlib.Path(base).relative_to(directory)
        out.update(str(rel / d) + "/" for d in dirs)
        out.update(str(rel / f) for f in files)
    return out


def raw_query(token, encoded_path, date=None, appkey="app"):
    """A signed query whose file_path is sent exactly as encoded_path; the signature covers its decoded form."""
    date = int(time.time()) + 3600 if date is None else date
    decoded = urllib.parse.unquote(encoded_path, errors="surrogateescape")
    return f"appkey={appkey}&date={date}&file_path={encoded_path}&sign={sign(token, appkey, decoded, date)}"


def read_reply(sock, timeout=10):
    """One reply (head and Content-Length body) from sock, then whether the server closed the connection."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, data, True
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, value = line.split(":", 1)
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    body, extra = rest[:length], rest[length:]
    try:
        closed = not extra and sock.recv(65536) == b""
    except (socket.timeout, ConnectionResetError):
        closed = False
    return status, body, closed


class HostileCase(unittest.TestCase):
    """One server whose storage root lies in a parent directory that also holds a sentinel and a directory."""

    @classmethod
    def setUpClass(cls):
        cls.parent = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-hostile-"))
        cls.root = cls.parent / "root"
        cls.root.mkdir()
        cls.sentinel = cls.parent / "sentinel.txt"
        cls.sentinel.write_bytes(SENTINEL)
        (cls.parent / "outside").mkdir()
        (cls.parent / "outside" / "o.txt").write_bytes(SENTINEL)
        (cls.root / "secret.txt").write_bytes(SECRET)
        (cls.root / "uploads").mkdir()
        (cls.root / "uploads" / "inside.txt").write_bytes(INSIDE)
        cls.server = Server(root=cls.root)
        cls.server.wait_for_output("stderr", "系统启动成功")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.parent, ignore_errors=True)

    def setUp(self):
        self.outside_before = snapshot(self.parent, skip=self.root)
        self.log_mark = len(self.server.stderr())

    def tearDown(self):
        self.assertEqual(snapshot(self.parent, skip=self.root), self.outside_before,
                         "something outside the storage root changed")
        self.assertTrue(self.server.alive())

    def new_log(self):
        text = self.server.stderr()[self.log_mark:]
        self.log_mark += len(text)
        return text

    def upload(self, query, content):
        content_type, body = multipart([("file", content, "f.bin")])
        return self.server.request("POST", "/api_upload?" + query, headers={"Content-Type": content_type},
                                   body=body)

    def remove(self, query, headers=None, body=b""):
        return self.server.request("DELETE", "/api_remove?" + query, headers=headers, body=body)


class TraversalTest(HostileCase):
    def test_downloads_stay_inside_uploads(self):
        long_name = "n" * 255
        (self.root / "uploads" / long_name).write_bytes(b"long name\n")
        self.addCleanup((self.root / "uploads" / long_name).unlink)
        cases = [  # request target (sent as is), expected body; None: the empty not-found reply
            ("/uploads/inside.txt", INSIDE),
            ("/uploads/../secret.txt", None),
            ("/uploads/../../sentinel.txt", None),
            ("/uploads/%2e%2e/secret.txt", None),
            ("/uploads/%2e%2e%2fsecret.txt", None),
            ("/uploads/%2E%2E%2F%2E%2E%2Fsentinel.txt", None),
            ("/uploads/..%2f..%2fsentinel.txt", None),
            ("/uploads/%252e%252e%252fsecret.txt", None),
            ("/uploads/%252e%252e/%252e%252e/sentinel.txt", None),
            ("/uploads/..%5csecret.txt", None),
            ("/uploads/..%5c..%5csentinel.txt", None),
            ("/uploads/..\\..\\sentinel.txt", None),
            ("/uploads//..//..//sentinel.txt", None),
            ("/uploads/./.././../sentinel.txt", None),
            ("/uploads/" + "../" * 3000 + "sentinel.txt", None),
            ("/uploads/" + "%2e%2e/" * 3000 + "secret.txt", None),
            # climbing runs resolve inside the download root, however long
            ("/uploads/" + "../" * 3000 + "inside.txt", INSIDE),
            ("/uploads/" + "x/../" * 2000 + "inside.txt", INSIDE),
            ("/uploads/" + "%2e%2e%2f" * 2000 + "inside.txt", INSIDE),
            # a NUL ends no name early: the name holding it is refused before any system call
            ("/uploads/inside.txt%00", None),
            ("/uploads/inside.txt%00.png", None),
            ("/uploads/%00/../inside.txt", INSIDE),
            ("/uploads/" + long_name, b"long name\n"),
            ("/uploads/" + "n" * 256, None),
            ("/uploads/" + "n" * 5000, None),
            ("/uploads/" + "d/" * 2100 + "x", None),  # longer than PATH_MAX
            # the absolute form: only its path counts, cleaned like any other
            ("http://x/uploads/../../sentinel.txt", None),
            ("http://x/uploads/%2e%2e/secret.txt", None),
            ("http://x/uploads/inside.txt", INSIDE),
        ]
        for target, expected in cases:
            with self.subTest(target=target[:80]):
                for method in ("GET", "HEAD"):
                    reply = self.server.request(method, target)
                    if expected is None:
                        self.assertEqual((reply.status, reply.body), (404, b""))
                        self.assertIsNone(reply.headers.get("Content-Type"))
                    else:
                        self.assertEqual(reply.status, 200)
                        self.assertEqual(reply.body, expected if method == "GET" else b"")
                        self.assertEqual(reply.headers.get("Content-Length"), str(len(expected)))
                    self.assertNotIn(b"SENTINEL", reply.body)
                    self.assertNotIn(b"SECRET", reply.body)

    def test_uploads_stay_inside_the_root(self):
        token = self.server.token
        deep = 900  # "a/" * 900 + "../" * 900 stays inside, but is longer than PATH_MAX
        cases = [  # file_path as sent in the query, message, log line, entry created under the root
            ("..%2fsentinel.txt", NOT_CREATED, None, None),
            ("%2e%2e%2fsentinel.txt", NOT_CREATED, None, None),
            ("%2E%2E/%2E%2E/sentinel.txt", NOT_CREATED, None, None),
            ("uploads%2f..%2f..%2fsentinel.txt", NOT_CREATED, None, None),
            ("uploads/" + "../" * 2000 + "x.txt", NOT_CREATED, None, None),
            ("a/" * 1000 + "../" * 1001 + "x.txt", NOT_CREATED, None, None),
            ("//..//sentinel.txt", NOT_CREATED, None, None),
            # decoded once only: what is left is a plain name inside the root
            ("%252e%252e%252fx.txt", UPLOADED, None, "%2e%2e%2fx.txt"),
            ("..%5cx.txt", UPLOADED, None, "..\\x.txt"),
            ("uploads%5c..%5c..%5cy.txt", UPLOADED, None, "uploads\\..\\..\\y.txt"),
            ("...", UPLOADED, None, "..."),
            # a leading slash still names a place under the root
            ("%2Fetc%2Fkestrum-hostile-probe", UPLOADED, None, "etc/kestrum-hostile-probe"),
            ("uploads/" + "n" * 255, UPLOADED, None, "uploads/" + "n" * 255),
            ("uploads/" + "n" * 256, NOT_CREATED,
             "open ./uploads/" + "n" * 256 + ": file name too long", None),
            ("uploads/" + "d" * 256 + "/f.txt", FOLDER_NOT_CREATED, None, None),
            ("a/" * deep + "../" * deep + "x.txt", NOT_CREATED,
             "open ./" + "a/" * deep + "../" * deep + "x.txt: file name too long", None),
            # the NUL would end the name at inside.txt for the system; it must never get there
            ("uploads/inside.txt%00.evil", NOT_CREATED, "open ./uploads/inside.txt\0.evil: invalid argument", None),
            ("uploads/inside.txt%00/x", FOLDER_NOT_CREATED, None, None),
        ]
        for encoded, message, logged, created in cases:
            with self.subTest(file_path=encoded[:80]):
                before = entries(self.root)
                reply = self.upload(raw_query(token, encoded), b"hostile")
                self.assertEqual((reply.status, reply.body),
                                 (200 if message == UPLOADED else 402, envelope(200 if message == UPLOADED else 402,
                                                                                message)))
                log = self.new_log()
                if logged is None:
                    self.assertEqual(log, "")
                else:
                    self.assertRegex(log, "^" + LOG_PREFIX + re.escape(logged) + "\n$")
                after = entries(self.root)
                if created is None:
                    self.assertEqual(after, before)
                else:
                    self.assertEqual((self.root / created).read_bytes(), b"hostile")
                    path = pathlib.Path(created)
                    for part in list(path.parents)[:-1] + [path]:
                        entry = str(part) + ("/" if part != path else "")
                        before.add(entry)
                    self.assertEqual(after, before)
                self.assertEqual((self.root / "uploads" / "inside.txt").read_bytes(), INSIDE)
        self.assertFalse(os.path.exists("/etc/kestrum-hostile-probe"))
        # the name the part gives its file is never used for storing
        content_type, body = multipart([("file", b"named", "../../sentinel.txt")])
        reply = self.server.request("POST", "/api_upload?" + signed_query(token, "uploads/named.bin"),
                                    headers={"Content-Type": content_type}, body=body)
        self.assertEqual((reply.status, reply.body), (200, envelope(200, UPLOADED)))
        self.assertEqual((self.root / "uploads" / "named.bin").read_bytes(), b"named")

    def test_removals_stay_inside_the_root(self):
        token = self.server.token
        victim = self.root / "uploads" / "victim.txt"
        victim.write_bytes(b"victim")
        long_name = self.root / "uploads" / ("n" * 255)
        long_name.write_bytes(b"long")
        refused = [  # file_path as sent in the query
            "..%2fsentinel.txt",
            "%2e%2e%2fsentinel.txt",
            "%2e%2e/outside/o.txt",
            "uploads/..%2f..%2fsentinel.txt",
            "%252e%252e%252fsentinel.txt",
            "..%5csentinel.txt",
            "uploads/" + "../" * 2000 + "sentinel.txt",
            "..",
            "../outside",
            urllib.parse.quote(str(self.sentinel), safe=""),  # absolute: names a place under the root
            "x/../" * 1000 + "uploads/victim.txt",  # longer than PATH_MAX: refused by the system
            "uploads/victim.txt%00",
            "uploads/victim.txt%00/..",
            "uploads/victim.txt/",
            "uploads/" + "n" * 256,
            "", ".", "./", "uploads/..", "uploads/../.",
        ]
        for encoded in refused:
            with self.subTest(file_path=encoded[:80]):
                reply = self.remove(raw_query(token, encoded))
                self.assertEqual((reply.status, reply.body), (402, envelope(402, REMOVE_FAILED)))
                self.assertEqual(victim.read_bytes(), b"victim")
                self.assertTrue(long_name.exists())
                self.assertTrue((self.root / "secret.txt").exists())
        # the same NUL in a JSON body
        date = int(time.time()) + 3600
        body = json.dumps({"Appkey": "app", "Date": date, "FilePath": "uploads/victim.txt\0",
                           "Sign": sign(token, "app", "uploads/victim.txt\0", date)}).encode()
        reply = self.remove("", headers={"Content-Type": "application/json"}, body=body)
        self.assertEqual((reply.status, reply.body), (402, envelope(402, REMOVE_FAILED)))
        self.assertTrue(victim.exists())
        # a name of 255 bytes is a name like any other
        reply = self.remove(raw_query(token, "uploads/" + "n" * 255))
        self.assertEqual((reply.status, reply.body), (200, envelope(200, REMOVED)))
        self.assertFalse(long_name.exists())
        self.assertEqual(self.new_log(), "")


class SymbolicLinkTest(HostileCase):
    """Links that the operator placed inside uploads/ and that point out of the root: followed by design."""

    def setUp(self):
        super().setUp()
        self.file_link = self.root / "uploads" / "link-file"
        self.dir_link = self.root / "uploads" / "link-dir"
        for link in (self.file_link, self.dir_link):
            if link.is_symlink():
                link.unlink()
        self.file_link.symlink_to(self.sentinel)
        self.dir_link.symlink_to(self.parent / "outside")
        self.outside_before = snapshot(self.parent, skip=self.root)

    def test_downloads_follow_links_but_cleaning_never_climbs_through_them(self):
        reply = self.server.request("GET", "/uploads/link-file")
        self.assertEqual((reply.status, reply.body), (200, SENTINEL))
        reply = self.server.request("GET", "/uploads/link-dir/o.txt")
        self.assertEqual((reply.status, reply.body), (200, SENTINEL))
        reply = self.server.request("GET", "/uploads/link-dir/")
        self.assertEqual((reply.status, reply.body), (404, LISTING))  # never listed
        for target in ("/uploads/link-dir/../sentinel.txt", "/uploads/link-dir/../../sentinel.txt",
                       "/uploads/link-dir/%2e%2e/%2e%2e/secret.txt"):
            with self.subTest(target=target):
                reply = self.server.request("GET", target)
                self.assertEqual((reply.status, reply.body), (404, b""))

    def test_removal_takes_the_link_and_never_its_target(self):
        token = self.server.token
        reply = self.remove(raw_query(token, "uploads/link-dir/"))  # the directory behind it holds a file
        self.assertEqual((reply.status, reply.body), (402, envelope(402, REMOVE_FAILED)))
        for link in ("uploads/link-file", "uploads/link-dir"):
            with self.subTest(link=link):
                reply = self.remove(raw_query(token, link))
                self.assertEqual((reply.status, reply.body), (200, envelope(200, REMOVED)))
                self.assertFalse(os.path.lexists(self.root / link))
        # tearDown checks that the targets outside are untouched

    def test_uploads_write_through_a_link_as_the_file_system_resolves_it(self):
        token = self.server.token
        target = self.parent / "outside" / "through-link.txt"
        self.addCleanup(lambda: target.unlink(missing_ok=True))
        reply = self.upload(signed_query(token, "uploads/link-dir/through-link.txt"), b"via the link")
        self.assertEqual((reply.status, reply.body), (200, envelope(200, UPLOADED)))
        self.assertEqual(target.read_bytes(), b"via the link")
        target.unlink()
        # lexically, the link cannot be used to climb: ".." after it still counts against the root
        reply = self.upload(signed_query(token, "uploads/link-dir/../../../x.txt"), b"x")
        self.assertEqual((reply.status, reply.body), (402, envelope(402, NOT_CREATED)))
        self.outside_before = snapshot(self.parent, skip=self.root)  # the write above touched outside/


class MalformedRequestTest(HostileCase):
    """Requests that break HTTP: the server answers them itself, or closes, and then serves the next client."""

    def exchange(self, data, half_close=False):
        with self.server.connect(timeout=10) as sock:
            sock.sendall(data)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
            return read_reply(sock)

    def assertServing(self):
        reply = self.server.request("GET", "/uploads/inside.txt")
        self.assertEqual((reply.status, reply.body), (200, INSIDE))

    def test_malformed_heads_are_answered_by_the_server_and_closed(self):
        host = b"Host: x\r\n"
        post = b"POST /api_upload HTTP/1.1\r\n" + host
        cases = [  # raw request, status
            (b"GET /\r\n\r\n", 400),
            (b"GET / HTTP/1.1 extra\r\n" + host + b"\r\n", 400),
            (b"GET  / HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b" / HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"GET / HTTP/2.0\r\n" + host + b"\r\n", 400),
            (b"GET / HTTP/0.9\r\n" + host + b"\r\n", 400),
            (b"GET / http/1.1\r\n" + host + b"\r\n", 400),
            (b"GET /uploads/inside.txt\x00 HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"GET /uploads/a\x01b HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"GET /uploads/%zz HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"GET * HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"CONNECT x:80 HTTP/1.1\r\n" + host + b"\r\n", 400),
            (b"GET / HTTP/1.1\nHost: x\n\n", 400),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host + host + b"\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host + b"No colon\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host + b"Bad : x\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host + b": empty name\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\n" + host + b"X-A: a\x00b\r\n\r\n", 400),
            (post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (post + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400),
            (post + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400),
            (post + b"Content-Length: -1\r\n\r\n", 400),
            (post + b"Content-Length: +5\r\n\r\nhello", 400),
            (post + b"Content-Length: 0x5\r\n\r\nhello", 400),
            (post + b"Content-Length: 99999999999999999999999\r\n\r\n", 400),
            (post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (post + b"Transfer-Encoding: gzip\r\n\r\n", 501),
            (post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501),
            (post + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501),
            (post + b"Transfer-Encoding: identity\r\n\r\n", 501),
        ]
        log_mark = len(self.server.stdout())
        for data, status in cases:
            with self.subTest(request=data[:60]):
                got, body, closed = self.exchange(data)
                self.assertEqual(got, status, body)
                self.assertTrue(closed, "the connection stays open after the server's own reply")
                self.assertServing()
        time.sleep(0.2)
        for line in self.server.stdout()[log_mark:].splitlines():  # none of them reached a route
            self.assertIn('"/uploads/inside.txt"', line)

    def test_long_header_fields(self):
        cases = [  # bytes of one header value, status
            (65000, 404),
            (65533, 404),
            (65534, 431),  # longer than one field may be here: refused, never a crash
            (HEAD_LIMIT - 200, 431),
        ]
        for size, status in cases:
            with self.subTest(size=size):
                data = b"GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Long: " + b"v" * size + b"\r\n\r\n"
                got, _, closed = self.exchange(data)
                self.assertEqual(got, status)
                self.assertTrue(closed)
                self.assertServing()
        data = b"GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + b"N" * 70000 + b": v\r\n\r\n"
        self.assertEqual(self.exchange(data)[0], 431)
        self.assertServing()

    def test_header_flood_around_the_head_limit(self):
        def head_of(size):
            start = b"GET /flood HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            line = b"X-Flood: " + b"f" * 1000 + b"\r\n"
            lines, rest = divmod(size - len(start) - 2, len(line))
            filler = line * (lines - 1) + b"X-Last: " + b"l" * (len(line) + rest - 10) + b"\r\n"
            data = start + filler + b"\r\n"
            self.assertEqual(len(data), size)
            return data

        for size, status in [(HEAD_LIMIT - 4096, 404), (HEAD_LIMIT, 404), (HEAD_LIMIT + 1, 431),
                             (HEAD_LIMIT + 65536, 431)]:
            with self.subTest(size=size):
                got, body, closed = self.exchange(head_of(size))
                self.assertEqual(got, status)
                self.assertTrue(closed)
                if status == 431:
                    self.assertIn(b"431", body)
                self.assertServing()
        # the request line counts as part of the head
        filler = (b"X-Flood: " + b"f" * 1000 + b"\r\n") * 500
        for target_size, status in [(500000, 404), (600000, 431), (HEAD_LIMIT, 431)]:
            with self.subTest(target=target_size):
                data = (b"GET /" + b"t" * target_size + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                        (filler if target_size < HEAD_LIMIT else b"") + b"\r\n")
                self.assertEqual(self.exchange(data)[0], status)
                self.assertServing()

    def test_broken_bodies_end_the_request_and_its_connection(self):
        token = self.server.token
        content_type, body = multipart([("file", b"framed", "f.bin")])
        head = (f"POST /api_upload?{signed_query(token, 'uploads/broken.bin')} HTTP/1.1\r\nHost: x\r\n"
                f"Content-Type: {content_type}\r\n").encode()
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
        cut = body[:-10]  # the body without its closing boundary: it can only end with the stream
        cases = [  # raw request, whether the client half-closes after it
            (chunked + b"zz\r\n" + body + b"\r\n0\r\n\r\n", False),
            (chunked + b"-5\r\n" + body + b"\r\n0\r\n\r\n", False),
            (chunked + b"fffffffffffffffffffff\r\n" + body + b"\r\n0\r\n\r\n", False),
            (chunked + b"%x;=\r\n" % len(body) + body + b"\r\n0\r\n\r\n", False),
            (chunked + b"%x\r\n" % len(body) + body + b"\r\n0\r\nX-Trailer: " + b"t" * 70000 + b"\r\n\r\n", False),
            (chunked + b"%x\r\n" % len(cut) + cut + b"\r\n", True),  # no last chunk
            (chunked + b"%x\r\n" % len(body) + cut, True),  # cut inside a chunk
            (head + b"Content-Length: 18446744073709551615\r\n\r\n" + cut, True),
            (head + b"Content-Length: %d\r\n\r\n" % len(body) + cut, True),
        ]
        for data, half_close in cases:
            with self.subTest(request=data[len(head):len(head) + 60]):
                status, reply, closed = self.exchange(data, half_close)
                self.assertEqual((status, reply), (402, envelope(402, NO_FILE)))
                self.assertTrue(closed)
                self.assertFalse((self.root / "uploads" / "broken.bin").exists())
                self.assertServing()
        # the same bodies after a request that does not read them: answered, then the connection ends
        get = b"GET /uploads/inside.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        for bad in (b"zz\r\nhello\r\n0\r\n\r\n", b"-1\r\n", b"10\r\nhel",
                    b"0\r\nX-Trailer: " + b"t" * 70000 + b"\r\n\r\n"):
            with self.subTest(get=bad):
                status, reply, closed = self.exchange(get + bad, half_close=True)
                self.assertEqual((status, reply, closed), (200, INSIDE, True))

    def test_a_response_header_never_carries_a_line_break_from_a_name(self):
        # A directory whose name holds CR LF, made by a signed upload; its redirect names it in Location.
        token = self.server.token
        name = "crlf\r\nSet-Cookie: injected=1"
        reply = self.upload(signed_query(token, f"uploads/{name}/f.txt"), b"x")
        self.assertEqual(reply.status, 200)
        reply = self.upload(signed_query(token, "uploads/evil\r\nX-Injected: 1"), b"x")
        self.assertEqual(reply.status, 200)
        for target, location in [("/uploads/crlf%0D%0ASet-Cookie:%20injected=1", "crlf  Set-Cookie: injected=1/"),
                                 ("/uploads/evil%0D%0AX-Injected:%201/", "../evil  X-Injected: 1")]:
            with self.subTest(target=target):
                request = f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
                with self.server.connect(timeout=10) as sock:
                    sock.sendall(request)
                    data = b""
                    while chunk := sock.recv(65536):
                        data += chunk
                head = data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
                self.assertEqual(head[0], b"HTTP/1.1 301 Moved Permanently")
                names = [line.split(b":", 1)[0].lower() for line in head[1:]]
                self.assertNotIn(b"set-cookie", names)
                self.assertNotIn(b"x-injected", names)
                self.assertIn(b"Location: " + location.encode(), head)


if __name__ == "__main__":
    unittest.main()
