"""The signing examples of docs/examples and kestrum-sign against the real service.

Each client signs; the test uploads with its parameters, downloads the file, removes it and sees it gone.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import harness

EXAMPLES = harness.REPO / "docs" / "examples"
# Blanks and base64 characters in the token, "+" and non-ASCII bytes in the values: what breaks careless
# quoting or encoding.
TOKEN = "client token/+="
APPKEY = "app key+1"
UPLOADED = "文件上传成功"


def sign_tool():
    return pathlib.Path(harness.binary_path()).with_name("kestrum-sign")


def run(args, env=None, timeout=30, **kwargs):
    return subprocess.run(args, env=harness._child_env(env), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, **kwargs)


class ServedClient(unittest.TestCase):
    """A service of its own for each test class, and the round trip every client goes through."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(token=TOKEN)
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-clients-"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def storage_path(self, client):
        return f"uploads/clients/{client}/a b+c 中.txt"

    def upload(self, query, content, filename="a.txt"):
        content_type, body = harness.multipart([("file", content, filename)])
        return self.server.request("POST", "/api_upload?" + query, {"Content-Type": content_type}, body)

    def assert_envelope(self, response, code, msg=None):
        self.assertEqual(response.status, code, response.body)
        envelope = json.loads(response.body)
        self.assertEqual(envelope["code"], code)
        if msg is not None:
            self.assertEqual(envelope["msg"], msg)

    def download(self, storage_path):
        return self.server.request("GET", "/" + urllib.parse.quote(storage_path))

    def assert_round_trip(self, storage_path, upload_query, remove_query=None):
        """Uploads with the signed query, downloads, removes with the same (or the given) query."""
        content = os.urandom(3000) + storage_path.encode()
        self.assert_envelope(self.upload(upload_query, content), 200, UPLOADED)
        self.assertEqual(self.download(storage_path).body, content)
        removal = self.server.request("DELETE", "/api_remove?" + (remove_query or upload_query))
        self.assert_envelope(removal, 200)
        self.assertEqual(self.download(storage_path).status, 404)

    def signed_query_from(self, command, client):
        result = run([*command, APPKEY, self.storage_path(client), "300"], env={"KESTRUM_TOKEN": TOKEN})
        self.assertEqual(result.returncode, 0, result.stderr)
        query = result.stdout.decode().strip()
        self.assertEqual(urllib.parse.parse_qs(query)["file_path"], [self.storage_path(client)])
        return query


class ExampleTest(ServedClient):
    def test_shell_example(self):
        if not shutil.which("bash") or not shutil.which("openssl"):
            self.skipTest("bash or openssl is missing")
        self.assert_round_trip(self.storage_path("shell"),
                               self.signed_query_from(["bash", str(EXAMPLES / "sign.sh")], "shell"))

    def test_python_example(self):
        query = self.signed_query_from([sys.executable, str(EXAMPLES / "sign.py")], "python")
        self.assert_round_trip(self.storage_path("python"), query)

    def test_node_example(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed; the Node.js example was not run")
        self.assert_round_trip(self.storage_path("node"),
                               self.signed_query_from([node, str(EXAMPLES / "sign.mjs")], "node"))

    def test_cpp_example(self):
        compiler = shutil.which("c++") or shutil.which("g++")
        if not compiler:
            self.skipTest("no C++ compiler")
        program = self.scratch / "sign-cpp"
        build = run([compiler, "-std=c++17", "-O1", "-Wall", "-Wextra", "-Werror", str(EXAMPLES / "sign.cpp"),
                     "-o", str(program), "-lcrypto"], timeout=120)
        self.assertEqual(build.returncode, 0, build.stderr.decode())
        self.assert_round_trip(self.storage_path("cpp"), self.signed_query_from([str(program)], "cpp"))

    def test_examples_agree_with_the_service_signature(self):
        # A fixed date, so every example must print the very same signature as the test's own signer.
        expected = harness.sign(TOKEN, APPKEY, "uploads/x.png", 1700000000)
        result = run([sys.executable, "-c",
                      "import sys; sys.path.insert(0, sys.argv[1]); import sign;"
                      "print(sign.sign(sys.argv[2], 'app key+1', 'uploads/x.png', 1700000000))",
                      str(EXAMPLES), TOKEN])
        self.assertEqual(result.stdout.decode().strip(), expected, result.stderr)
        node = shutil.which("node")
        if node:
            script = ("const { sign } = await import(process.argv[1]);"
                      "console.log(sign(process.argv[2], 'app key+1', 'uploads/x.png', 1700000000));")
            result = run([node, "--input-type=module", "-e", script, (EXAMPLES / "sign.mjs").as_uri(), TOKEN])
            self.assertEqual(result.stdout.decode().strip(), expected, result.stderr)


class SignToolTest(ServedClient):
    """kestrum-sign, the binary built beside kestrum."""

    def setUp(self):
        if not sign_tool().exists():
            self.fail(f"{sign_tool()} was not built")

    def sign(self, *args, env=None):
        return run([str(sign_tool()), *args], env={"KESTRUM_TOKEN": TOKEN, **(env or {})})

    def output(self, *args, env=None):
        result = self.sign(*args, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().rstrip("\n")

    def base(self):
        return f"http://{self.server.connect_host}:{self.server.port}"

    def test_query_string(self):
        path = self.storage_path("tool-query")
        self.assert_round_trip(path, self.output("--appkey", APPKEY, "--path", path, "--expires", "5m"))

    def test_token_file_and_urls(self):
        path = self.storage_path("tool-url")
        token_file = self.scratch / "token"
        token_file.write_text(TOKEN + "\n")  # as echo writes it
        args = ["--token-file", str(token_file), "--appkey", APPKEY, "--path", path, "--expires", "90s"]
        no_env = {"KESTRUM_TOKEN": None}
        upload_url = self.output(*args, "--url", self.base() + "/", "--upload", env=no_env)
        remove_url = self.output(*args, "--url", self.base(), "--remove", env=no_env)
        self.assertTrue(upload_url.startswith(self.base() + "/api_upload?"), upload_url)
        self.assertTrue(remove_url.startswith(self.base() + "/api_remove?"), remove_url)
        self.assert_round_trip(path, upload_url.split("?", 1)[1], remove_url.split("?", 1)[1])

    def test_absolute_expiry_and_expired_upload(self):
        path = self.storage_path("tool-expired")
        query = self.output("--appkey", APPKEY, "--path", path, "--expires", "1000")
        self.assertIn("&date=1000&", query)
        self.assert_envelope(self.upload(query, b"late"), 402, "签名过期")

    def test_curl_commands(self):
        curl = shutil.which("curl")
        if not curl:
            self.skipTest("curl is missing")
        path = self.storage_path("tool-curl")
        local = self.scratch / "it's a \"file\";name.txt"
        content = os.urandom(5000)
        local.write_bytes(content)
        upload_command = self.output("--appkey", APPKEY, "--path", path, "--url", self.base(), "--curl", str(local))
        result = run(["sh", "-c", upload_command])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), {"code": 200, "msg": UPLOADED})
        self.assertEqual(self.download(path).body, content)

        remove_command = self.output("--appkey", APPKEY, "--path", path, "--url", self.base(), "--remove", "--curl")
        self.assertTrue(remove_command.startswith("curl -sS -X DELETE "), remove_command)
        result = run(["sh", "-c", remove_command])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["code"], 200)
        self.assertEqual(self.download(path).status, 404)

    def test_exit_statuses(self):
        help_result = self.sign("--help")
        self.assertEqual(help_result.returncode, 0)
        self.assertIn(b"Exit status", help_result.stdout)
        cases = [
            (["--appkey", "a"], {}, 2),  # no --path
            (["--appkey", "a", "--path", "p", "--token", TOKEN], {}, 2),
            (["--appkey", "a", "--path", "p"], {"KESTRUM_TOKEN": None}, 3),
            (["--appkey", "a", "--path", "p"], {"KESTRUM_TOKEN": ""}, 3),
            (["--appkey", "a", "--path", "p", "--token-file", str(self.scratch / "absent")], {}, 3),
        ]
        for args, env, status in cases:
            with self.subTest(args=args, env=env):
                result = self.sign(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.startswith(b"kestrum-sign: "), result.stderr)
                self.assertNotIn(TOKEN.encode(), result.stderr)


if __name__ == "__main__":
    unittest.main()
