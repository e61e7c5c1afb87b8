"""nginx in front of the service, configured from deploy/: uploads, ranged downloads, removal, and the client
address that reaches the request log through X-Forwarded-For."""

import http.client
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness

DEPLOY = harness.REPO / "deploy"
TOKEN = "front-token"
FORWARDED_CLIENT = "203.0.113.7"


def find_nginx():
    return shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)


def upstream_block(port):
    """The upstream block of deploy/nginx.conf, pointed at the test's service."""
    site = (DEPLOY / "nginx.conf").read_text()
    match = re.search(r"^upstream kestrum \{.*?^\}", site, re.S | re.M)
    if not match:
        raise AssertionError("deploy/nginx.conf has no upstream kestrum block")
    block, count = re.subn(r"server 127\.0\.0\.1:8001;", f"server 127.0.0.1:{port};", match.group(0))
    if count != 1:
        raise AssertionError("the upstream block of deploy/nginx.conf names no server 127.0.0.1:8001")
    return block


def temp_paths(nginx, prefix):
    """Temporary-file directories inside prefix, for each module this nginx has."""
    built = subprocess.run([nginx, "-V"], capture_output=True, timeout=10).stderr.decode()
    lines = [f"client_body_temp_path {prefix}/client_body;", f"proxy_temp_path {prefix}/proxy;"]
    for module in ("fastcgi", "uwsgi", "scgi"):
        if f"--without-http_{module}_module" not in built:
            lines.append(f"{module}_temp_path {prefix}/{module};")
    return "\n    ".join(lines)


class NginxFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx_binary = find_nginx()
        if not cls.nginx_binary:
            raise unittest.SkipTest("nginx is not installed (Debian: nginx-light); the front was not tested")
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-nginx-"))
        cls.prefix.chmod(0o755)  # nginx workers run as an unprivileged user when started by root
        cls.server = None
        cls.nginx = None
        try:
            cls.server = harness.Server(token=TOKEN)
            cls.port = harness.free_port()
            config = cls.prefix / "nginx.conf"
            config.write_text(f"""daemon off;
worker_processes 1;
pid {cls.prefix}/nginx.pid;
error_log {cls.prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {cls.prefix}/access.log;
    {temp_paths(cls.nginx_binary, cls.prefix)}
    {upstream_block(cls.server.port)}
    server {{
        listen 127.0.0.1:{cls.port};
        include {DEPLOY / "kestrum-proxy.conf"};
    }}
}}
""")
            command = [cls.nginx_binary, "-p", str(cls.prefix), "-e", str(cls.prefix / "error.log"),
                       "-c", str(config)]
            check = subprocess.run([*command, "-t"], capture_output=True, timeout=30)
            if check.returncode != 0:
                raise AssertionError(f"nginx -t refused the front configuration:\n{check.stderr.decode()}")
            cls.nginx = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            cls.wait_until_listening()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def wait_until_listening(cls):
        deadline = time.monotonic() + 10
        while True:
            if cls.nginx.poll() is not None:
                raise AssertionError(f"nginx exited with {cls.nginx.returncode}:\n{cls.error_log()}")
            try:
                with socket.create_connection(("127.0.0.1", cls.port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"nginx did not listen within 10 s:\n{cls.error_log()}")
                time.sleep(0.05)

    @classmethod
    def error_log(cls):
        try:
            return (cls.prefix / "error.log").read_text(errors="replace")
        except OSError:
            return ""

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None and cls.nginx.poll() is None:
            cls.nginx.terminate()  # the master stops its workers on SIGTERM
            try:
                cls.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                cls.nginx.kill()
                cls.nginx.wait(timeout=10)
        if cls.server is not None:
            cls.server.stop()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def front(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=dict(headers or {}))
            reply = conn.getresponse()
            return harness.Response(reply.status, reply.reason, reply.headers, reply.read())
        finally:
            conn.close()

    def upload(self, path, content, headers=None):
        content_type, body = harness.multipart([("file", content, "blob.bin")])
        return self.front("POST", "/api_upload?" + harness.signed_query(TOKEN, path),
                          {"Content-Type": content_type, **(headers or {})}, body)

    def test_upload_and_ranged_download_through_the_front(self):
        # Over nginx's default body limit of 1 MiB, which the front lifts.
        content = os.urandom(3 * 1024 * 1024 + 17)
        reply = self.upload("uploads/front/big.bin", content, {"X-Forwarded-For": FORWARDED_CLIENT})
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(json.loads(reply.body), {"code": 200, "msg": "文件上传成功"})
        # The service logs the first address of X-Forwarded-For: the client's, kept by the front.
        self.server.wait_for_output("stdout", rf"\| +{re.escape(FORWARDED_CLIENT)} \| POST +\"/api_upload\?")

        whole = self.front("GET", "/uploads/front/big.bin")
        self.assertEqual(whole.status, 200)
        self.assertEqual(whole.body, content)
        part = self.front("GET", "/uploads/front/big.bin", {"Range": "bytes=1000000-1000999"})
        self.assertEqual(part.status, 206)
        self.assertEqual(part.headers.get("Content-Range"), f"bytes 1000000-1000999/{len(content)}")
        self.assertEqual(part.body, content[1000000:1001000])
        tail = self.front("GET", "/uploads/front/big.bin", {"Range": "bytes=-5"})
        self.assertEqual((tail.status, tail.body), (206, content[-5:]))

    def test_client_address_without_forwarding_header_is_the_peer(self):
        self.assertEqual(self.upload("uploads/front/plain.txt", b"plain").status, 200)
        self.server.wait_for_output("stdout", r"\| +127\.0\.0\.1 \| POST +\"/api_upload\?appkey=app&date=\d+"
                                              r"&file_path=uploads%2Ffront%2Fplain\.txt")

    def test_removal_and_refusals_pass_through(self):
        self.assertEqual(self.upload("uploads/front/gone.txt", b"soon gone").status, 200)
        removal = self.front("DELETE", "/api_remove?" + harness.signed_query(TOKEN, "uploads/front/gone.txt"))
        self.assertEqual(removal.status, 200, removal.body)
        self.assertEqual(self.front("GET", "/uploads/front/gone.txt").status, 404)
        forged = self.front("DELETE", "/api_remove?" + harness.signed_query("wrong", "uploads/front/x"))
        self.assertEqual((forged.status, json.loads(forged.body)["msg"]), (402, "签名验证失败"))


class DeployedConfigTest(unittest.TestCase):
    def test_tls_site_passes_nginx_check(self):
        nginx = find_nginx()
        if not nginx or not shutil.which("openssl"):
            self.skipTest("nginx or openssl is missing")
        prefix = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-nginx-tls-"))
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                               "-subj", "/CN=files.example.com", "-keyout", str(prefix / "key.pem"),
                               "-out", str(prefix / "cert.pem")], capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        site = (DEPLOY / "nginx.conf").read_text()
        for placeholder, local in (("/etc/ssl/certs/files.example.com.fullchain.pem", prefix / "cert.pem"),
                                   ("/etc/ssl/private/files.example.com.key", prefix / "key.pem"),
                                   ("/etc/nginx/kestrum-proxy.conf", DEPLOY / "kestrum-proxy.conf")):
            self.assertIn(placeholder, site)
            site = site.replace(placeholder, str(local))
        (prefix / "site.conf").write_text(site)
        (prefix / "nginx.conf").write_text(f"pid {prefix}/nginx.pid;\nerror_log {prefix}/error.log;\n"
                                           f"events {{}}\nhttp {{ include {prefix}/site.conf; }}\n")
        check = subprocess.run([nginx, "-t", "-p", str(prefix), "-e", str(prefix / "error.log"),
                                "-c", str(prefix / "nginx.conf")], capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr.decode())


if __name__ == "__main__":
    unittest.main()
