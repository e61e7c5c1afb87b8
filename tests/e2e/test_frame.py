"""The HTTP front as a client meets it: routing, redirects, the not-found reply, the server's own
replies, persistent connections and the request log."""
import re
import socket
import time
import unittest

from harness import Server, read_response


class RoutingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertNotFound(self, response):
        self.assertEqual(response.status, 404)
        self.assertEqual(response.headers.get("Content-Type"), "text/plain")
        self.assertEqual(response.headers.get("Content-Length"), "18")
        self.assertEqual(response.body, b"404 page not found")

    def test_paths_and_methods_without_a_route_get_the_not_found_reply(self):
        cases = [("GET", "/"), ("POST", "/"), ("GET", "/api_upload"), ("PUT", "/api_upload"),
                 ("OPTIONS", "/api_upload"), ("post", "/api_upload"), ("POST", "/api_uploa"),
                 ("POST", "/API_UPLOAD"), ("POST", "/api_upload//"), ("POST", "//api_upload"),
                 ("DELETE", "/uploads/x"), ("PATCH", "/nothing")]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                self.assertNotFound(self.server.request(method, target))

    def test_head_of_an_unknown_path_gets_the_not_found_head(self):
        response = self.server.request("HEAD", "/nothing")
        self.assertEqual(response.status, 404)
        self.assertEqual(response.headers.get("Content-Length"), "18")
        self.assertEqual(response.body, b"")

    def test_trailing_slash_redirects(self):
        cases = [("GET", "/uploads", {}, 301, "/uploads/"),
                 ("HEAD", "/uploads", {}, 307, "/uploads/"),
                 ("POST", "/api_upload/?a=1", {}, 307, "/api_upload?a=1"),
                 ("DELETE", "/api_remove/", {}, 307, "/api_remove"),
                 ("GET", "/uploads", {"X-Forwarded-Prefix": "/files"}, 301, "/files/uploads/")]
        for method, target, headers, status, location in cases:
            with self.subTest(method=method, target=target):
                response = self.server.request(method, target, headers=headers)
                self.assertEqual(response.status, status)
                self.assertEqual(response.headers.get("Location"), location)

    def test_redirect_bodies(self):
        get = self.server.request("GET", "/uploads")
        self.assertEqual(get.headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(get.body, b'<a href="/uploads/">Moved Permanently</a>.\n\n')
        head = self.server.request("HEAD", "/uploads")
        self.assertEqual(head.headers.get("Content-Type"), "text/html; charset=utf-8")
        post = self.server.request("POST", "/api_upload/", body=b"")
        self.assertIsNone(post.headers.get("Content-Type"))
        self.assertEqual(post.body, b"")

    def test_redirects_leave_no_request_log_line(self):
        self.server.request("GET", "/uploads?marker=redirected")
        self.server.request("GET", "/marker-after-redirect")
        self.server.wait_for_output("stdout", "marker-after-redirect")
        self.assertNotIn("marker=redirected", self.server.stdout())

    def test_the_path_is_decoded_before_matching(self):
        response = self.server.request("POST", "/api%5Fupload")
        self.assertEqual(response.status, 402)  # reached the upload, which refuses the unsigned request

    def test_every_reply_carries_a_date(self):
        response = self.server.request("GET", "/nothing")
        self.assertRegex(response.headers.get("Date"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")


class ServerRepliesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def status_of(self, raw):
        reply = self.server.raw(raw)
        return int(reply.split(b" ", 2)[1]) if reply else None

    def test_malformed_requests(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", 400),  # HTTP/1.1 without Host
            (b"GARBAGE\r\n\r\n", 400),
            (b"GET / HTTP/1.1\r\nHost: x\r\nbad header line\r\n\r\n", 400),
            (b"POST /api_upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
            (b"POST /api_upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
            (b"POST /api_upload HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400),
            (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ]
        for raw, status in cases:
            with self.subTest(raw=raw):
                self.assertEqual(self.status_of(raw), status)
        self.assertEqual(self.server.request("GET", "/x").status, 404)  # still serving

    def test_head_limit(self):
        filler = b"X-Fill: " + b"a" * 1000 + b"\r\n"
        just_under = b"GET /under HTTP/1.1\r\nHost: x\r\n" + filler * 1000 + b"Connection: close\r\n\r\n"
        self.assertEqual(self.status_of(just_under), 404)
        over = b"GET /over HTTP/1.1\r\nHost: x\r\n" + filler * 1060 + b"\r\n"
        reply = self.server.raw(over)
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), reply[:80])

    def test_options_star(self):
        reply = self.server.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Content-Length: 0\r\n", reply)
        self.server.request("GET", "/after-options")
        self.server.wait_for_output("stdout", "after-options")
        self.assertNotIn('"*"', self.server.stdout())

    def test_keep_alive_serves_requests_one_after_another(self):
        with self.server.connect() as sock:
            for i in range(3):
                sock.sendall(f"GET /keep{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                status, headers, body, rest = read_response(sock)
                self.assertEqual(rest, b"")
                self.assertEqual(status, "HTTP/1.1 404 Not Found")
                self.assertEqual(body, b"404 page not found")
            # pipelined requests are answered in order
            sock.sendall(b"GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /uploads HTTP/1.1\r\nHost: x\r\n\r\n")
            status, _, _, rest = read_response(sock)
            self.assertEqual(status, "HTTP/1.1 404 Not Found")
            self.assertEqual(read_response(sock, rest)[0], "HTTP/1.1 301 Moved Permanently")

    def test_http10_closes_unless_asked_to_keep_alive(self):
        reply = self.server.raw(b"GET /old HTTP/1.0\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"))
        self.assertTrue(reply.endswith(b"404 page not found"))

    def test_semicolon_in_query_adds_a_warning_line(self):
        self.server.request("GET", "/semi?a=1;b=2")
        self.server.wait_for_output("stderr", r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*semicolon|;")


class RequestLogTest(unittest.TestCase):
    LINE = re.compile(r'^\[KESTRUM\] (\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \| (...) \| (.{13}) \| (.{15}) \|'
                      r' (.{7})  "(.*)"$', re.M)

    def test_line_format_without_colours(self):
        with Server() as server:
            server.request("GET", "/log/a%20b?x=1&y=%22")
            match = server.wait_for_output("stdout", self.LINE)
            self.assertEqual(match.group(2), "404")
            self.assertEqual(match.group(4), "      127.0.0.1")
            self.assertEqual(match.group(5), "GET    ")
            self.assertEqual(match.group(6), '/log/a b?x=1&y=%22')
            self.assertNotIn("\x1b[", server.stdout())

    def test_client_address_from_forwarding_headers(self):
        cases = [({"X-Forwarded-For": "1.2.3.4, 5.6.7.8"}, "1.2.3.4"),
                 ({"X-Forwarded-For": "1.2.3.4, junk"}, "127.0.0.1"),
                 ({"X-Forwarded-For": "1.2.3.4, junk", "X-Real-IP": "9.9.9.9"}, "9.9.9.9")]
        with Server() as server:
            for i, (headers, client) in enumerate(cases):
                with self.subTest(headers=headers):
                    server.request("GET", f"/client{i}", headers=headers)
                    match = server.wait_for_output("stdout", rf'\| +([^ |]+) \| GET +"/client{i}"')
                    self.assertEqual(match.group(1), client)

    def test_ipv6_peer_is_logged_whatever_the_headers_say(self):
        try:
            server = Server(host="[::1]")
        except RuntimeError as failure:
            self.skipTest(f"no IPv6 loopback here: {failure}")
        with server:
            server.request("GET", "/six", headers={"X-Forwarded-For": "1.2.3.4"})
            match = server.wait_for_output("stdout", r'\| +([^ |]+) \| GET +"/six"')
            self.assertEqual(match.group(1), "::1")


class DebugModeTest(unittest.TestCase):
    def test_debug_lines_only_in_debug_mode(self):
        with Server(debug=True) as server:
            out = server.stdout()
            self.assertIn("[KESTRUM-debug] [WARNING]", out)
            self.assertRegex(out, r"\[KESTRUM-debug\] POST   /api_upload               --> \S+ \(3 handlers\)")
            self.assertRegex(out, r"\[KESTRUM-debug\] DELETE /api_remove               --> \S+ \(3 handlers\)")
            self.assertRegex(out, r"\[KESTRUM-debug\] GET    /uploads/\*filepath        --> \S+ \(3 handlers\)")
            self.assertRegex(out, r"\[KESTRUM-debug\] HEAD   /uploads/\*filepath        --> \S+ \(3 handlers\)")
            self.assertIn(f"[KESTRUM-debug] Listening and serving HTTP on 127.0.0.1:{server.port}", out)
            server.request("GET", "/uploads?q=1")
            server.wait_for_output("stdout", r"redirecting request 301: /uploads/ --> /uploads/\?q=1")
        with Server() as server:
            server.request("GET", "/uploads")
            time.sleep(0.2)
            self.assertNotIn("KESTRUM-debug", server.stdout())


if __name__ == "__main__":
    unittest.main()
