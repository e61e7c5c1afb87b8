"""The signed removal as a client meets it: where each Content-Type makes it read its parameters, which entry it
removes and which it leaves, and the one envelope that answers every request."""
import json
import os
import pathlib
import shutil
import struct
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Server, multipart, sign

REMOVED = "文件删除成功"
BAD_SIGNATURE = "签名验证失败"
NOT_REMOVED = "文件删除失败"

MEMORY_BUDGET = 33554432
VALUE_ALLOWANCE = 44040192


def envelope(code, msg):
    return json.dumps({"code": code, "msg": msg}, ensure_ascii=False, separators=(",", ":")).encode()


def fields(token, file_path, date=None, appkey="app"):
    """The four parameters of a signed removal, under the record's field names."""
    if date is None:
        date = int(time.time()) + 3600
    return {"Appkey": appkey, "Date": date, "FilePath": file_path,
            "Sign": sign(token, appkey, file_path, date)}


def query_of(f, file_path_key="file_path"):
    """The parameters as a query string under the request keys."""
    pairs = [("appkey", f["Appkey"]), ("date", f["Date"]), (file_path_key, f["FilePath"]), ("sign", f["Sign"])]
    return "&".join(f"{k}={urllib.parse.quote(str(v), safe='')}" for k, v in pairs)


def form_parts(f, **renamed):
    """The parameters as multipart form-value parts; renamed maps a request key to a part (or None to drop it)."""
    parts = []
    for key, value in (("appkey", f["Appkey"]), ("date", f["Date"]), ("file_path", f["FilePath"]),
                       ("sign", f["Sign"])):
        part = renamed.get(key, (key, str(value)))
        if part is not None:
            parts.append(part)
    return parts


def remove(server, query="", content_type=None, body=b"", headers=None):
    sent = dict(headers or {})
    if content_type is not None:
        sent["Content-Type"] = content_type
    target = "/api_remove" + ("?" + query if query else "")
    return server.request("DELETE", target, headers=sent, body=body)


# ---- a tiny MessagePack encoder: just what the record needs, written by hand to build test bodies


def msgpack(value):
    if value is None:
        return b"\xc0"
    if isinstance(value, bool):
        return b"\xc3" if value else b"\xc2"
    if isinstance(value, int):
        if 0 <= value < 0x80:
            return bytes([value])
        if -32 <= value < 0:
            return struct.pack("b", value)
        if value >= 0:
            for tag, fmt, top in ((0xcc, ">B", 1 << 8), (0xcd, ">H", 1 << 16), (0xce, ">I", 1 << 32),
                                  (0xcf, ">Q", 1 << 64)):
                if value < top:
                    return bytes([tag]) + struct.pack(fmt, value)
        for tag, fmt, bits in ((0xd0, ">b", 7), (0xd1, ">h", 15), (0xd2, ">i", 31), (0xd3, ">q", 63)):
            if value >= -(1 << bits):
                return bytes([tag]) + struct.pack(fmt, value)
        raise ValueError(value)
    if isinstance(value, bytes):
        return b"\xc4" + struct.pack(">B", len(value)) + value
    if isinstance(value, str):
        raw = value.encode("utf-8")
        if len(raw) < 32:
            return bytes([0xa0 | len(raw)]) + raw
        if len(raw) < 1 << 8:
            return b"\xd9" + struct.pack(">B", len(raw)) + raw
        return b"\xda" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, (list, tuple)):
        head = bytes([0x90 | len(value)]) if len(value) < 16 else b"\xdc" + struct.pack(">H", len(value))
        return head + b"".join(msgpack(v) for v in value)
    if isinstance(value, dict):
        head = bytes([0x80 | len(value)]) if len(value) < 16 else b"\xde" + struct.pack(">H", len(value))
        return head + b"".join(msgpack(k) + msgpack(v) for k, v in value.items())
    raise TypeError(value)


class MsgpackEncoderTest(unittest.TestCase):
    def test_known_encodings(self):
        cases = [(5, b"\x05"), (-1, b"\xff"), (200, b"\xcc\xc8"), (1 << 31, b"\xce\x80\x00\x00\x00"),
                 (-(1 << 40), b"\xd3\xff\xff\xff\x00\x00\x00\x00\x00"), ("k", b"\xa1k"),
                 (["k", 5], b"\x92\xa1k\x05"), ({"a": None}, b"\x81\xa1a\xc0")]
        for value, encoded in cases:
            with self.subTest(value=value):
                self.assertEqual(msgpack(value), encoded)


class RemovalCase(unittest.TestCase):
    """A server per class, an emptied storage root per test, and the checks every reply shares."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.wait_for_output("stderr", "系统启动成功")
        cls.root = cls.server.root

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        for entry in self.root.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()

    def fields(self, file_path, date=None, appkey="app"):
        return fields(self.server.token, file_path, date, appkey)

    def signed_remove(self, file_path, date=None):
        return remove(self.server, query_of(self.fields(file_path, date)))

    def assertEnvelope(self, response, code, msg):
        self.assertEqual(response.status, code, response.body.decode(errors="replace"))
        self.assertEqual(response.reason, {200: "OK", 402: "Payment Required"}[code])
        self.assertEqual(response.headers.get("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(response.body, envelope(code, msg))
        self.assertEqual(response.headers.get("Content-Length"), str(len(response.body)))


# ---- the content-type fill, one source after another, through a real removal


def _json(f, **names):
    return json.dumps({names.get(k, k): v for k, v in f.items()}).encode()


def _xml(f, **names):
    children = "".join(f"<{names.get(k, k)}>{v}</{names.get(k, k)}>" for k, v in f.items())
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<SSO>{children}</SSO>'.encode()


def _yaml(f, **names):
    keys = {"Appkey": "appkey", "Date": "date", "FilePath": "filepath", "Sign": "sign"}
    keys.update(names)
    return "".join(f"{keys[k]}: {v}\n" for k, v in f.items()).encode()


def _multipart(parts, query=""):
    """A request whose exact "multipart/form-data; boundary=..." body holds parts."""
    content_type, body = multipart(parts, boundary="fill-boundary")
    return content_type, query, body


# Each row: what it shows, and a builder (fields) -> (content type or None, query, body), and whether the
# record comes out right, so that the signed entry is removed.
FILL_ROWS = [
    ("no Content-Type: the query string", lambda f: (None, query_of(f), b"ignored body"), True),
    ("no Content-Type: the body is not read", lambda f: (None, "", _json(f)), False),
    ("text/plain: the query string", lambda f: ("text/plain", query_of(f), _json(f)), True),
    ("text/plain: a JSON body is not read", lambda f: ("text/plain", "", _json(f)), False),
    ("Application/JSON: the query string", lambda f: ("Application/JSON", query_of(f), b"{}"), True),
    ("Application/JSON: the JSON body is not read", lambda f: ("Application/JSON", "", _json(f)), False),
    ("application/json: names in any letter case",
     lambda f: ("application/json", "", _json(f, Appkey="APPKEY", Date="date", FilePath="filePATH", Sign="sign")),
     True),
    ("application/json; charset=utf-8",
     lambda f: ("application/json; charset=utf-8", "", _json(f, Appkey="appKey")), True),
    ("application/json;charset=utf-8", lambda f: ("application/json;charset=utf-8", "", _json(f)), True),
    ("application/json<TAB>; charset=utf-8: a tab does not cut the type, so the query string",
     lambda f: ("application/json\t; charset=utf-8", query_of(f), b"{}"), True),
    ("application/json<TAB>; charset=utf-8: the JSON body is not read",
     lambda f: ("application/json\t; charset=utf-8", "", _json(f)), False),
    ("application/json: file_path names nothing",
     lambda f: ("application/json", "", _json(f, FilePath="file_path")), False),
    ("application/json: the query string is not read", lambda f: ("application/json", query_of(f), b"{}"), False),
    ("application/json: a date as a JSON string is not taken",
     lambda f: ("application/json", "", _json(dict(f, Date=str(f["Date"])))), False),
    ("application/xml", lambda f: ("application/xml", "", _xml(f)), True),
    ("text/xml", lambda f: ("text/xml", "", _xml(f)), True),
    ("text/xml: element names are case-sensitive", lambda f: ("text/xml", "", _xml(f, FilePath="filepath")), False),
    ("application/x-yaml", lambda f: ("application/x-yaml", "", _yaml(f)), True),
    ("application/x-yaml: FilePath names nothing",
     lambda f: ("application/x-yaml", "", _yaml(f, FilePath="FilePath")), False),
    ("application/x-msgpack: a map", lambda f: ("application/x-msgpack", "", msgpack(f)), True),
    ("application/msgpack: an array in field order",
     lambda f: ("application/msgpack", "", msgpack([f["Appkey"], f["Date"], f["FilePath"], f["Sign"], "extra"])),
     True),
    ("application/msgpack: texts as byte arrays",
     lambda f: ("application/msgpack", "",
                msgpack({k: v.encode() if isinstance(v, str) else v for k, v in f.items()})), True),
    ("application/x-msgpack: map keys are case-sensitive",
     lambda f: ("application/x-msgpack", "", msgpack({k.lower(): v for k, v in f.items()})), False),
    ("multipart/form-data: parameters in the body",
     lambda f: _multipart(form_parts(f)), True),
    ("multipart/form-data: parameters in the query string only",
     lambda f: _multipart([("other", "x")], query_of(f)), False),
    ("Multipart/Form-Data: the query string wins over the body",
     lambda f: ("Multipart/Form-Data; boundary=fill-boundary", query_of(f),
                _multipart([("file_path", "decoy.txt"), ("sign", "0" * 40)])[2]), True),
    ("Multipart/Form-Data: query string and body together",
     lambda f: ("Multipart/Form-Data; boundary=fill-boundary",
                f"file_path={urllib.parse.quote(f['FilePath'])}&sign={f['Sign']}",
                _multipart([("appkey", f["Appkey"]), ("date", str(f["Date"])), ("file_path", "decoy.txt")])[2]),
     True),
    ("multipart/form-data<TAB>; boundary=...: the body through the form source",
     lambda f: ("multipart/form-data\t; boundary=fill-boundary", "", _multipart(form_parts(f))[2]), True),
    ("multipart/form-data: a \";\" in the query string spoils the fill",
     lambda f: _multipart(form_parts(f), "x=1;y=2"), False),
    ("multipart/form-data: a malformed escape in the query string spoils the fill",
     lambda f: _multipart(form_parts(f), "x=%zz"), False),
    ("no Content-Type: a \";\" piece spoils the whole query string",
     lambda f: (None, query_of(f) + "&x=1;y=2", b""), False),
    ("no Content-Type: a malformed escape spoils the whole query string",
     lambda f: (None, "x=%zz&" + query_of(f), b""), False),
    ("multipart/form-data: an empty body",
     lambda f: ("multipart/form-data; boundary=fill-boundary", query_of(f), b""), False),
    ("multipart/form-data without a boundary",
     lambda f: ("multipart/form-data", "", _multipart(form_parts(f))[2]), False),
    ("Multipart/Form-Data without a boundary: the query string is lost too",
     lambda f: ("Multipart/Form-Data", query_of(f), _multipart(form_parts(f))[2]), False),
    ("multipart/form-data: a file-bearing part named sign",
     lambda f: _multipart(form_parts(f, sign=("sign", f["Sign"], "sign.txt"))), False),
    ("application/x-www-form-urlencoded: the body is not read",
     lambda f: ("application/x-www-form-urlencoded", "", query_of(f).encode()), False),
    ("application/x-www-form-urlencoded: the query string",
     lambda f: ("application/x-www-form-urlencoded", query_of(f), b"appkey=other"), True),
]


class ContentTypeFillTest(RemovalCase):
    def test_each_source_through_a_real_removal(self):
        for label, build, removed in FILL_ROWS:
            with self.subTest(label):
                self.setUp()
                (self.root / "victim.txt").write_bytes(b"v")
                (self.root / "decoy.txt").write_bytes(b"d")
                content_type, query, body = build(self.fields("victim.txt"))
                response = remove(self.server, query, content_type, body)
                if removed:
                    self.assertEnvelope(response, 200, REMOVED)
                else:
                    self.assertEnvelope(response, 402, BAD_SIGNATURE)
                self.assertEqual((self.root / "victim.txt").exists(), not removed)
                self.assertTrue((self.root / "decoy.txt").exists())

    def test_msgpack_dates_in_every_integer_width(self):
        for date in (0, 5, -7, 200, -100, 70000, -40000, int(time.time()) + 3600, 1 << 40, -(1 << 40)):
            with self.subTest(date=date):
                (self.root / "victim.txt").write_bytes(b"v")
                f = self.fields("victim.txt", date=date)
                self.assertEnvelope(remove(self.server, "", "application/x-msgpack", msgpack(f)), 200, REMOVED)
                self.assertFalse((self.root / "victim.txt").exists())

    def test_protobuf_ends_with_an_empty_500_and_removes_nothing(self):
        (self.root / "victim.txt").write_bytes(b"v")
        f = self.fields("victim.txt")
        for content_type in ("application/x-protobuf", "application/x-protobuf; proto=SSO"):
            with self.subTest(content_type=content_type):
                response = remove(self.server, query_of(f), content_type, b"\x0a\x03app")
                self.assertEqual(response.status, 500)
                self.assertEqual(response.body, b"")
                self.assertTrue((self.root / "victim.txt").exists())
        self.assertTrue(self.server.alive())

    def test_the_first_content_type_header_chooses(self):
        (self.root / "victim.txt").write_bytes(b"v")
        body = _json(self.fields("victim.txt"))
        for first, second, removed in (("text/plain", "application/json", False),
                                       ("application/json", "text/plain", True)):
            with self.subTest(first=first):
                head = (f"DELETE /api_remove HTTP/1.1\r\nHost: x\r\nContent-Type: {first}\r\n"
                        f"Content-Type: {second}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
                expected = envelope(200, REMOVED) if removed else envelope(402, BAD_SIGNATURE)
                self.assertTrue(self.server.raw(head.encode() + body).endswith(b"\r\n\r\n" + expected))
                self.assertEqual((self.root / "victim.txt").exists(), not removed)

    def test_form_values_up_to_the_value_allowance(self):
        for extra, removed in ((0, True), (1, False)):
            with self.subTest(extra=extra):
                (self.root / "victim.txt").write_bytes(b"v")
                parts = form_parts(self.fields("victim.txt"))
                pad = VALUE_ALLOWANCE - sum(len(value) for _, value in parts) + extra
                content_type, body = multipart(parts + [("pad", b"p" * pad)])
                response = self.server.request("DELETE", "/api_remove", {"Content-Type": content_type}, body,
                                               timeout=120)
                self.assertEnvelope(response, *((200, REMOVED) if removed else (402, BAD_SIGNATURE)))
                self.assertEqual((self.root / "victim.txt").exists(), not removed)

    def test_an_unread_body_leaves_the_connection_usable(self):
        from harness import read_response
        for content_type, body in ((None, b"never read"), ("application/x-www-form-urlencoded", b"a=b"),
                                   ("application/x-protobuf", b"\x0a\x03app")):
            with self.subTest(content_type=content_type), self.server.connect() as sock:
                (self.root / "second.txt").write_bytes(b"s")
                head = f"DELETE /api_remove HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                if content_type:
                    head += f"Content-Type: {content_type}\r\n"
                second = (f"DELETE /api_remove?{query_of(self.fields('second.txt'))} HTTP/1.1\r\n"
                          f"Host: x\r\n\r\n")
                sock.sendall((head + "\r\n").encode() + body + second.encode())
                _, _, _, rest = read_response(sock)
                status, _, got, _ = read_response(sock, rest)
                self.assertEqual((status, got), ("HTTP/1.1 200 OK", envelope(200, REMOVED)))
                self.assertFalse((self.root / "second.txt").exists())


class SpillFileTest(RemovalCase):
    """File content beyond the in-memory budget spills to TMPDIR; the removal's reading cleans up after itself."""

    @classmethod
    def setUpClass(cls):
        cls.spill_dir = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-spill-"))
        cls.server = Server(env={"TMPDIR": str(cls.spill_dir)})
        cls.server.wait_for_output("stderr", "系统启动成功")
        cls.root = cls.server.root

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.spill_dir, ignore_errors=True)

    def test_spill_files_are_gone_after_the_reply(self):
        big = b"b" * (MEMORY_BUDGET + 1)
        for label, parts, removed in (
                ("signed", lambda f: form_parts(f) + [("blob", big, "blob.bin")], True),
                ("sign as a file part", lambda f: [("blob", big, "blob.bin")] + form_parts(
                    f, sign=("sign", f["Sign"], "sign.txt")), False)):
            with self.subTest(label):
                (self.root / "victim.txt").write_bytes(b"v")
                content_type, body = multipart(parts(self.fields("victim.txt")))
                response = self.server.request("DELETE", "/api_remove", {"Content-Type": content_type}, body,
                                               timeout=120)
                self.assertEnvelope(response, *((200, REMOVED) if removed else (402, BAD_SIGNATURE)))
                self.assertEqual((self.root / "victim.txt").exists(), not removed)
                deadline = time.monotonic() + 5
                while list(self.spill_dir.iterdir()) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertEqual(list(self.spill_dir.iterdir()), [])


# ---- what the removal removes


class RemovalTest(RemovalCase):
    def test_a_file_is_removed_and_its_directory_stays(self):
        (self.root / "d").mkdir()
        (self.root / "d" / "f.txt").write_bytes(b"x")
        self.assertEnvelope(self.signed_remove("d/f.txt"), 200, REMOVED)
        self.assertFalse((self.root / "d" / "f.txt").exists())
        self.assertTrue((self.root / "d").is_dir())

    def test_nothing_at_the_path(self):
        self.assertEnvelope(self.signed_remove("missing.txt"), 402, NOT_REMOVED)
        self.assertEnvelope(self.signed_remove("missing/dir/"), 402, NOT_REMOVED)

    def test_an_empty_directory_with_and_without_trailing_slash(self):
        for file_path in ("empty", "empty/", "empty//", "a/empty"):
            with self.subTest(file_path=file_path):
                (self.root / "a").mkdir(exist_ok=True)
                (self.root / file_path.rstrip("/")).mkdir()
                self.assertEnvelope(self.signed_remove(file_path), 200, REMOVED)
                self.assertFalse((self.root / file_path.rstrip("/")).exists())
                self.assertTrue((self.root / "a").is_dir())

    def test_a_directory_holding_a_file_stays(self):
        (self.root / "full").mkdir()
        (self.root / "full" / "f.txt").write_bytes(b"x")
        for file_path in ("full", "full/"):
            with self.subTest(file_path=file_path):
                self.assertEnvelope(self.signed_remove(file_path), 402, NOT_REMOVED)
                self.assertEqual((self.root / "full" / "f.txt").read_bytes(), b"x")

    def test_a_symbolic_link_is_removed_and_its_target_stays(self):
        (self.root / "target.txt").write_bytes(b"t")
        (self.root / "target-dir").mkdir()
        (self.root / "target-dir" / "inner.txt").write_bytes(b"i")
        os.symlink("target.txt", self.root / "link")
        os.symlink("target-dir", self.root / "dir-link")
        os.symlink("nowhere", self.root / "dangling")
        (self.root / "empty-target").mkdir()
        os.symlink("empty-target", self.root / "empty-link")
        self.assertEnvelope(self.signed_remove("empty-link/"), 402, NOT_REMOVED)  # names the directory
        self.assertTrue((self.root / "empty-target").is_dir())
        for link in ("link", "dir-link", "dangling", "empty-link"):
            with self.subTest(link=link):
                self.assertEnvelope(self.signed_remove(link), 200, REMOVED)
                self.assertFalse(os.path.lexists(self.root / link))
        self.assertEqual((self.root / "target.txt").read_bytes(), b"t")
        self.assertEqual((self.root / "target-dir" / "inner.txt").read_bytes(), b"i")
        self.assertTrue((self.root / "empty-target").is_dir())

    def test_a_file_named_with_a_trailing_slash_stays(self):
        (self.root / "c.txt").write_bytes(b"c")
        self.assertEnvelope(self.signed_remove("c.txt/"), 402, NOT_REMOVED)
        self.assertEqual((self.root / "c.txt").read_bytes(), b"c")

    def test_the_storage_root_is_never_removed(self):
        (self.root / "a").mkdir()
        for file_path in ("", ".", "./", "a/..", "a/../", "/", "//."):
            with self.subTest(file_path=file_path):
                self.assertEnvelope(self.signed_remove(file_path), 402, NOT_REMOVED)
                self.assertTrue((self.root / "a").is_dir())
        self.assertTrue(self.root.is_dir())

    def test_a_leading_slash_names_the_storage_root(self):
        (self.root / "x.txt").write_bytes(b"x")
        self.assertEnvelope(self.signed_remove("/x.txt"), 200, REMOVED)
        self.assertFalse((self.root / "x.txt").exists())

    def test_dot_dot_resolved_by_the_file_system_inside_the_root(self):
        (self.root / "a").mkdir()
        (self.root / "b.txt").write_bytes(b"b")
        self.assertEnvelope(self.signed_remove("a/../b.txt"), 200, REMOVED)
        self.assertFalse((self.root / "b.txt").exists())
        self.assertTrue((self.root / "a").is_dir())

    def test_any_date_is_accepted_when_signed(self):
        for date in (1, 946684800, 0, -1, -9223372036854775808, 9223372036854775807):
            with self.subTest(date=date):
                (self.root / "old.txt").write_bytes(b"o")
                self.assertEnvelope(self.signed_remove("old.txt", date=date), 200, REMOVED)
                self.assertFalse((self.root / "old.txt").exists())

    def test_a_wrong_signature_removes_nothing(self):
        (self.root / "keep.txt").write_bytes(b"k")
        good = self.fields("keep.txt")
        wrong = [
            dict(good, Sign=good["Sign"].upper()),
            dict(good, Sign=good["Sign"] + " "),
            dict(good, Sign=""),
            dict(good, Date=good["Date"] + 1),
            dict(good, Appkey="other"),
            dict(good, Sign=sign("another-token", good["Appkey"], good["FilePath"], good["Date"])),
        ]
        for f in wrong:
            with self.subTest(f=f):
                self.assertEnvelope(remove(self.server, query_of(f)), 402, BAD_SIGNATURE)
        self.assertEnvelope(remove(self.server, ""), 402, BAD_SIGNATURE)
        self.assertEnvelope(remove(self.server, "appkey=app&date=12abc&file_path=keep.txt&sign=x"), 402,
                            BAD_SIGNATURE)
        self.assertEqual((self.root / "keep.txt").read_bytes(), b"k")

    def test_a_nul_byte_in_the_path_removes_nothing(self):
        (self.root / "a.txt").write_bytes(b"a")
        (self.root / "a.txt%00.png").write_bytes(b"p")
        (self.root / "d").mkdir()
        for file_path in ("a.txt\0.png", "a.txt\0", "d\0", "d/\0x"):
            with self.subTest(file_path=file_path):
                self.assertEnvelope(self.signed_remove(file_path), 402, NOT_REMOVED)
        self.assertEqual(sorted(p.name for p in self.root.iterdir()), ["a.txt", "a.txt%00.png", "d"])

    def test_of_two_removals_at_once_exactly_one_succeeds(self):
        for round_number in range(5):
            (self.root / "race.txt").write_bytes(b"r")
            query = query_of(self.fields("race.txt"))
            results = []
            threads = [threading.Thread(target=lambda: results.append(remove(self.server, query)))
                       for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            statuses = sorted(r.status for r in results)
            self.assertEqual(statuses, [200, 402, 402, 402], round_number)
            self.assertFalse((self.root / "race.txt").exists())


class EnvelopeBytesTest(RemovalCase):
    def test_success_and_failure_bytes_on_the_wire(self):
        (self.root / "f.txt").write_bytes(b"f")
        query = query_of(self.fields("f.txt"))
        expected = [
            (b"HTTP/1.1 200 OK\r\n", '{"code":200,"msg":"文件删除成功"}'.encode()),
            (b"HTTP/1.1 402 Payment Required\r\n", '{"code":402,"msg":"文件删除失败"}'.encode()),
        ]
        for status_line, body in expected:
            with self.subTest(status_line=status_line):
                raw = self.server.raw(f"DELETE /api_remove?{query} HTTP/1.1\r\nHost: x\r\n"
                                      f"Connection: close\r\n\r\n".encode())
                head, _, got = raw.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(status_line), head)
                lines = head.decode("latin-1").split("\r\n")[1:]
                headers = {name.lower(): value.strip() for name, value in (line.split(":", 1) for line in lines)}
                self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
                self.assertEqual(headers["content-length"], str(len(body)))
                self.assertEqual(got, body)
        self.assertEqual(len('{"code":402,"msg":"签名验证失败"}'.encode()), 39)
        self.assertEqual(remove(self.server, "").body, '{"code":402,"msg":"签名验证失败"}'.encode())

    def test_the_request_log_shows_the_envelope_status(self):
        (self.root / "logged.txt").write_bytes(b"l")
        remove(self.server, query_of(self.fields("logged.txt")) + "&marker=ok")
        remove(self.server, "marker=refused")
        self.server.wait_for_output("stdout", r"\| 200 \|.*DELETE\s+\"/api_remove\?.*marker=ok")
        self.server.wait_for_output("stdout", r"\| 402 \|.*DELETE\s+\"/api_remove\?marker=refused")


class NoLogLineTest(RemovalCase):
    def test_no_outcome_writes_to_the_log(self):
        startup = self.server.stderr()
        (self.root / "f.txt").write_bytes(b"f")
        (self.root / "full").mkdir()
        (self.root / "full" / "g.txt").write_bytes(b"g")
        outcomes = [self.signed_remove("f.txt"), self.signed_remove("f.txt"), self.signed_remove("full"),
                    self.signed_remove("../x.txt"), self.signed_remove(""), self.signed_remove("a\0b"),
                    remove(self.server, "sign=wrong"),
                    remove(self.server, "", "application/json", b"{not json"),
                    remove(self.server, "", "multipart/form-data", b"no boundary")]
        self.assertEqual([r.status for r in outcomes], [200, 402, 402, 402, 402, 402, 402, 402, 402])
        remove(self.server, "marker=last")
        self.server.wait_for_output("stdout", "marker=last")
        self.assertEqual(self.server.stderr(), startup)


class OutsideTheRootTest(unittest.TestCase):
    """A storage root inside a directory of the test's own, so that a file beside the root can be planted."""

    def setUp(self):
        self.outer = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-remove-"))
        self.root = self.outer / "root"
        self.root.mkdir()
        self.server = Server(root=self.root)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.outer, ignore_errors=True)

    def test_paths_climbing_above_the_root_remove_nothing(self):
        (self.outer / "x.txt").write_bytes(b"outside")
        (self.outer / "empty").mkdir()
        (self.root / "a").mkdir()
        for file_path in ("../x.txt", "a/../../x.txt", "/../x.txt", "../empty", "..", "../root/a", "./../x.txt"):
            with self.subTest(file_path=file_path):
                response = remove(self.server, query_of(fields(self.server.token, file_path)))
                self.assertEqual(response.status, 402)
                self.assertEqual(response.body, envelope(402, NOT_REMOVED))
        self.assertEqual((self.outer / "x.txt").read_bytes(), b"outside")
        self.assertTrue((self.outer / "empty").is_dir())
        self.assertTrue((self.root / "a").is_dir())

    def test_a_symbolic_link_leading_out_is_removed_itself_only(self):
        (self.outer / "x.txt").write_bytes(b"outside")
        os.symlink(self.outer / "x.txt", self.root / "out")
        response = remove(self.server, query_of(fields(self.server.token, "out")))
        self.assertEqual(response.body, envelope(200, REMOVED))
        self.assertFalse(os.path.lexists(self.root / "out"))
        self.assertEqual((self.outer / "x.txt").read_bytes(), b"outside")


if __name__ == "__main__":
    unittest.main()
