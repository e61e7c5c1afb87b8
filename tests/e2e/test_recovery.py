"""The fault recovery: a failure inside an operation becomes status 500 and a report on standard error,
and the service keeps serving."""
import unittest

from harness import Server

PROTOBUF = {"Content-Type": "application/x-protobuf", "Authorization": "Bearer very-secret"}


class RecoveryTest(unittest.TestCase):
    def provoke(self, server):
        response = server.request("DELETE", "/api_remove?probe=1", headers=PROTOBUF, body=b"\x08\x01")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.body, b"")
        self.assertIsNone(response.headers.get("Content-Type"))
        server.wait_for_output("stdout", r'\| 500 \|.*DELETE +"/api_remove\?probe=1"')
        return server.wait_for_output("stderr", r"(?s)\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                                                r"\[Recovery\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d panic recovered:\n"
                                                r"(.*?)\x1b\[0m").group(1)

    def test_release_report_has_no_request_head(self):
        with Server() as server:
            report = self.provoke(server)
            self.assertNotIn("DELETE /api_remove", report)
            self.assertIn("protocol-buffers", report)
            self.assertRegex(report, r"\n\S+:\d+ \(0x[0-9a-f]+\)\n\t")  # two lines per frame
            self.assertEqual(server.request("GET", "/still-serving").status, 404)

    def test_debug_report_shows_the_head_with_credentials_masked(self):
        with Server(debug=True) as server:
            report = self.provoke(server)
            self.assertIn("DELETE /api_remove?probe=1 HTTP/1.1\r\n", report)
            self.assertIn("Authorization: *\r\n", report)
            self.assertNotIn("very-secret", server.stderr() + server.stdout())


if __name__ == "__main__":
    unittest.main()
