"""Downloads under /uploads/: types, redirects, conditional and partial replies, confinement to the root."""

import email.utils
import os
import re
import unittest

from harness import Server

MTIME = 1700000000  # Tue, 14 Nov 2023 22:13:20 GMT
LAST_MODIFIED = email.utils.formatdate(MTIME, usegmt=True)
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
THOUSAND = bytes((i * 7) % 251 for i in range(1000))
LISTING = b"<pre>\n</pre>\n"


def place(root, name, content):
    path = root / "uploads" / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    os.utime(path, (MTIME, MTIME))
    return path


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        root = cls.server.root
        place(root, "a.png", PNG)
        place(root, "Upper.PNG", PNG)
        place(root, "notes.unknownext", b"just some words\n")
        place(root, "doc.unknownext", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        place(root, "blob", b"\x00\x01\x02binary")
        place(root, "page.html", b"<p>hi</p>")
        place(root, "empty.dat", b"")
        place(root, "thousand.dat", THOUSAND)
        place(root, "img/photo.png", PNG)
        place(root, "site/index.html", b"<h1>welcome</h1>")
        place(root, "secret.txt", b"inside the root\n")
        (root / "secret.txt").write_bytes(b"outside the root\n")
        (root / "outside-only.txt").write_bytes(b"must never be served\n")
        os.utime(root / "uploads" / "img", (MTIME, MTIME))
        os.utime(root / "uploads", (MTIME, MTIME))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, target, headers=None, method="GET"):
        return self.server.request(method, target, headers=headers)

    def assertEmptyNotFound(self, resp):
        self.assertEqual(resp.status, 404)
        self.assertEqual(resp.body, b"")
        self.assertIsNone(resp.headers.get("Content-Type"))

    def assertTextError(self, resp, status, message):
        self.assertEqual(resp.status, status)
        self.assertEqual(resp.headers.get("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.headers.get("X-Content-Type-Options"), "nosniff")
        self.assertEqual(resp.body, message.encode() + b"\n")

    # ---- content and its type

    def test_whole_file_with_its_headers_and_head_without_body(self):
        resp = self.get("/uploads/a.png")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, PNG)
        self.assertEqual(resp.headers.get("Content-Type"), "image/png")
        self.assertEqual(resp.headers.get("Content-Length"), str(len(PNG)))
        self.assertEqual(resp.headers.get("Last-Modified"), LAST_MODIFIED)
        self.assertEqual(resp.headers.get("Accept-Ranges"), "bytes")
        self.assertIsNone(resp.headers.get("ETag"))

        head = self.get("/uploads/a.png", method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        for name in ("Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges"):
            self.assertEqual(head.headers.get(name), resp.headers.get(name), name)

    def test_type_from_extension_then_from_content(self):
        cases = {
            "/uploads/Upper.PNG": "image/png",
            "/uploads/page.html": "text/html; charset=utf-8",
            "/uploads/notes.unknownext": "text/plain; charset=utf-8",
            "/uploads/doc.unknownext": "application/pdf",
            "/uploads/blob": "application/octet-stream",
        }
        for target, expected in cases.items():
            with self.subTest(target=target):
                resp = self.get(target)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.headers.get("Content-Type"), expected)

    def test_large_file_byte_for_byte(self):
        content = os.urandom(64 * 1024)
        place(self.server.root, "big.bin", content)
        resp = self.get("/uploads/big.bin")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.headers.get("Content-Length"), str(len(content)))
        self.assertEqual(resp.body, content)

    # ---- not found, listings, redirects

    def test_missing_entry_is_an_empty_404_unlike_other_not_found_replies(self):
        self.assertEmptyNotFound(self.get("/uploads/missing.txt"))
        self.assertEmptyNotFound(self.get("/uploads/a.png/inner"))
        self.assertEmptyNotFound(self.get("/uploads/missing.txt", method="HEAD"))
        # An escaped prefix cannot be removed from the raw path.
        self.assertTextError(self.get("/%75ploads/a.png"), 404, "404 page not found")
        # Other methods are the router's business.
        resp = self.get("/uploads/a.png", method="DELETE")
        self.assertEqual((resp.status, resp.body), (404, b"404 page not found"))

    def test_directory_is_never_listed(self):
        resp = self.get("/uploads/")
        self.assertEqual(resp.status, 404)
        self.assertEqual(resp.headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(resp.headers.get("Last-Modified"), LAST_MODIFIED)
        self.assertEqual(resp.body, LISTING)
        self.assertEqual(self.get("/uploads/img/").body, LISTING)

        resp = self.get("/uploads/img/", headers={"If-Modified-Since": LAST_MODIFIED})
        self.assertEqual(resp.status, 304)
        self.assertIsNone(resp.headers.get("Content-Type"))

    def test_directory_with_index_serves_it(self):
        resp = self.get("/uploads/site/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, b"<h1>welcome</h1>")
        self.assertEqual(resp.headers.get("Content-Type"), "text/html; charset=utf-8")

    def test_canonical_redirects_keep_the_query(self):
        cases = [
            ("/uploads/img", "img/"),
            ("/uploads/img?v=1", "img/?v=1"),
            ("/uploads/a.png/", "../a.png"),
            ("/uploads/a.png/?x=y&z", "../a.png?x=y&z"),
            ("/uploads/site/index.html", "./"),
            ("/uploads/site/index.html?v=2", "./?v=2"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                resp = self.get(target)
                self.assertEqual(resp.status, 301)
                self.assertEqual(resp.headers.get("Location"), location)
                self.assertEqual(resp.body, b"")
        self.assertEmptyNotFound(self.get("/uploads/img/index.html"))

    def test_paths_never_leave_the_root(self):
        inside = b"inside the root\n"
        for target in ("/uploads/../secret.txt", "/uploads/%2e%2e/secret.txt", "/uploads/..%2fsecret.txt",
                       "/uploads/img/../../../secret.txt", "/uploads/%2E%2E/%2e%2e/secret.txt"):
            with self.subTest(target=target):
                resp = self.get(target)
                self.assertEqual((resp.status, resp.body), (200, inside))
        for target in ("/uploads/../outside-only.txt", "/uploads/..%2f..%2foutside-only.txt",
                       "/uploads/%252e%252e/secret.txt", "/uploads/%2e%2e%2f%2e%2e%2foutside-only.txt",
                       "/uploads/a%00.png"):
            with self.subTest(target=target):
                self.assertEmptyNotFound(self.get(target))

    # ---- preconditions

    def test_not_modified_drops_type_and_length(self):
        for headers in ({"If-Modified-Since": LAST_MODIFIED},
                        {"If-Modified-Since": "Tuesday, 14-Nov-23 22:13:20 GMT"},
                        {"If-Modified-Since": "Tue Nov 14 22:13:20 2023"},
                        {"If-None-Match": "*"},
                        {"If-None-Match": '"x", *'}):
            with self.subTest(headers=headers):
                resp = self.get("/uploads/a.png", headers=headers)
                self.assertEqual(resp.status, 304)
                self.assertEqual(resp.body, b"")
                self.assertIsNone(resp.headers.get("Content-Type"))
                self.assertIsNone(resp.headers.get("Content-Length"))
                self.assertEqual(resp.headers.get("Last-Modified"), LAST_MODIFIED)

    def test_modified_or_unusable_dates_serve_the_file(self):
        for headers in ({"If-Modified-Since": "Tue, 14 Nov 2023 22:13:19 GMT"},
                        {"If-Modified-Since": "yesterday"},
                        {"If-None-Match": '"abc"', "If-Modified-Since": LAST_MODIFIED},
                        {"If-Match": "*"},
                        {"If-Unmodified-Since": LAST_MODIFIED}):
            with self.subTest(headers=headers):
                resp = self.get("/uploads/a.png", headers=headers)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.body, PNG)

    def test_failed_preconditions_give_412(self):
        for headers in ({"If-Match": '"abc"'}, {"If-Match": "W/\"abc\""},
                        {"If-Unmodified-Since": "Tue, 14 Nov 2023 22:13:19 GMT"},
                        {"If-Match": '"abc"', "If-None-Match": "*"}):
            with self.subTest(headers=headers):
                resp = self.get("/uploads/a.png", headers=headers)
                self.assertEqual(resp.status, 412)
                self.assertEqual(resp.body, b"")

    # ---- ranges

    def range_get(self, name, value, extra=None):
        return self.get("/uploads/" + name, headers={"Range": value, **(extra or {})})

    def test_single_ranges(self):
        cases = [("bytes=0-99", 0, 99), ("bytes=-100", 900, 999), ("bytes=990-2000", 990, 999),
                 ("bytes= 10 - 19 ", 10, 19), ("bytes=5000-,3-4", 3, 4)]
        for value, first, last in cases:
            with self.subTest(range=value):
                resp = self.range_get("thousand.dat", value)
                self.assertEqual(resp.status, 206)
                self.assertEqual(resp.headers.get("Content-Range"), f"bytes {first}-{last}/1000")
                self.assertEqual(resp.headers.get("Content-Length"), str(last - first + 1))
                self.assertEqual(resp.body, THOUSAND[first:last + 1])
        head = self.get("/uploads/thousand.dat", headers={"Range": "bytes=0-99"}, method="HEAD")
        self.assertEqual((head.status, head.headers.get("Content-Length"), head.body), (206, "100", b""))

    def test_unsatisfiable_and_malformed_ranges(self):
        resp = self.range_get("thousand.dat", "bytes=5000-")
        self.assertTextError(resp, 416, "invalid range: failed to overlap")
        self.assertEqual(resp.headers.get("Content-Range"), "bytes */1000")
        self.assertEqual(resp.headers.get("Last-Modified"), LAST_MODIFIED)

        resp = self.range_get("empty.dat", "bytes=0-")
        self.assertTextError(resp, 416, "invalid range: failed to overlap")
        self.assertEqual(resp.headers.get("Content-Range"), "bytes */0")

        for value in ("items=0-1", "bytes=5", "bytes=9-1", "bytes=x-2", "bytes=-"):
            with self.subTest(range=value):
                self.assertTextError(self.range_get("thousand.dat", value), 416, "invalid range")

    def test_ranges_that_are_ignored(self):
        for value, extra in (("bytes=0-999, 0-999", None),
                             ("bytes=0-9", {"If-Range": "Tue, 14 Nov 2023 22:13:21 GMT"}),
                             ("bytes=0-9", {"If-Range": '"some-tag"'})):
            with self.subTest(range=value, extra=extra):
                resp = self.range_get("thousand.dat", value, extra)
                self.assertEqual(resp.status, 200)
                self.assertIsNone(resp.headers.get("Content-Range"))
                self.assertEqual(resp.body, THOUSAND)
        resp = self.range_get("thousand.dat", "bytes=0-9", {"If-Range": LAST_MODIFIED})
        self.assertEqual((resp.status, resp.body), (206, THOUSAND[:10]))

    def test_several_ranges_make_a_multipart_body(self):
        resp = self.range_get("thousand.dat", "bytes=0-1,5-6,-3")
        self.assertEqual(resp.status, 206)
        match = re.fullmatch(r"multipart/byteranges; boundary=([0-9A-Za-z]+)", resp.headers.get("Content-Type"))
        self.assertIsNotNone(match, resp.headers.get("Content-Type"))
        boundary = match.group(1).encode()
        self.assertEqual(resp.headers.get("Content-Length"), str(len(resp.body)))

        self.assertTrue(resp.body.endswith(b"\r\n--" + boundary + b"--\r\n"))
        parts = resp.body[:-len(b"\r\n--" + boundary + b"--\r\n")].split(b"--" + boundary + b"\r\n")
        self.assertEqual(parts[0], b"")
        expected = [(0, 1), (5, 6), (997, 999)]
        self.assertEqual(len(parts) - 1, len(expected))
        for part, (first, last) in zip(parts[1:], expected):
            head, _, data = part.partition(b"\r\n\r\n")
            if data.endswith(b"\r\n"):
                data = data[:-2]
            self.assertEqual(head.split(b"\r\n"), [f"Content-Range: bytes {first}-{last}/1000".encode(),
                                                   b"Content-Type: application/octet-stream"])
            self.assertEqual(data, THOUSAND[first:last + 1])

        head = self.get("/uploads/thousand.dat", headers={"Range": "bytes=0-1,5-6,-3"}, method="HEAD")
        self.assertEqual(head.status, 206)
        self.assertEqual(head.body, b"")
        self.assertEqual(int(head.headers.get("Content-Length")), len(resp.body))


class MissingUploadsDirectoryTest(unittest.TestCase):
    def test_every_download_is_an_empty_404(self):
        with Server() as server:
            (server.root / "a.png").write_bytes(PNG)
            for target in ("/uploads/", "/uploads/a.png", "/uploads/../a.png", "/uploads/x/y"):
                with self.subTest(target=target):
                    resp = server.request("GET", target)
                    self.assertEqual((resp.status, resp.body), (404, b""))
                    self.assertIsNone(resp.headers.get("Content-Type"))


if __name__ == "__main__":
    unittest.main()
