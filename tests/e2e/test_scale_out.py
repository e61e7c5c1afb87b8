"""Scale-out rehearsal from deploy/scale-out: two instances on one replicated GlusterFS volume behind nginx.

Needs root, glusterfs-server, glusterfs-client, FUSE and nginx; skips with the reason when any is missing.
Installs nothing.
"""

import contextlib
import http.client
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

import harness

SCRIPTS = harness.REPO / "deploy" / "scale-out"
TOKEN = "scale-out-token"
MISSING_PREREQUISITE = 77


def free_ports(count):
    """Distinct loopback ports, each free a moment ago."""
    with contextlib.ExitStack() as stack:
        sockets = [stack.enter_context(socket.socket()) for _ in range(count)]
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]


class ScaleOutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting GlusterFS needs root")
        for tool in ("gluster", "glusterd", "mount.glusterfs"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (Debian: glusterfs-server, glusterfs-client); "
                                        "the scale-out rehearsal was not run")
        if not (shutil.which("nginx") or os.access("/usr/sbin/nginx", os.X_OK)):
            raise unittest.SkipTest("nginx is missing (Debian: nginx-light)")
        cls.state = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-scale-out-"))
        cls.balancer, *cls.instances = free_ports(3)
        cls.volume = f"kestrum-e2e-{os.getpid()}"
        env = harness._child_env({
            "KESTRUM_TOKEN": TOKEN,
            "KESTRUM_BINARY": harness.binary_path(),
            "VOLUME": cls.volume,
            "BALANCER_PORT": str(cls.balancer),
            "INSTANCE_PORTS": " ".join(map(str, cls.instances)),
        })
        try:
            setup = subprocess.run(["bash", str(SCRIPTS / "setup.sh"), str(cls.state)], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=240)
        except BaseException:
            cls.tearDownClass()
            raise
        if setup.returncode != 0:
            cls.tearDownClass()
            output = (setup.stdout + setup.stderr).decode(errors="replace")
            if setup.returncode == MISSING_PREREQUISITE:
                raise unittest.SkipTest(f"scale-out prerequisite missing: {setup.stderr.decode().strip()}")
            raise AssertionError(f"setup.sh failed with {setup.returncode}:\n{output}")

    @classmethod
    def tearDownClass(cls):
        try:
            teardown = subprocess.run(["bash", str(SCRIPTS / "teardown.sh"), str(cls.state)],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
            if teardown.returncode != 0:
                print("teardown.sh:", (teardown.stdout + teardown.stderr).decode(errors="replace"))
        finally:
            shutil.rmtree(cls.state, ignore_errors=True)

    # ---- talking to the balancer and the instances

    def call(self, port, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request(method, target, body=body, headers=dict(headers or {}))
            reply = conn.getresponse()
            return harness.Response(reply.status, reply.reason, reply.headers, reply.read())
        finally:
            conn.close()

    def upload(self, port, path, content):
        content_type, body = harness.multipart([("file", content, "blob.bin")])
        reply = self.call(port, "POST", "/api_upload?" + harness.signed_query(TOKEN, path),
                          {"Content-Type": content_type}, body)
        self.assertEqual(reply.status, 200, reply.body)
        return self.instance_that_logged(path)

    def instance_that_logged(self, path):
        """The index (0 or 1) of the instance whose request log shows this path's upload."""
        needle = "file_path=" + urllib.parse.quote(path, safe="")
        deadline = time.monotonic() + 5
        while True:
            for index in (0, 1):
                log = (self.state / f"kestrum-{index + 1}.out").read_text(errors="replace")
                if re.search(r'POST +"/api_upload\?[^"]*' + re.escape(needle) + "&", log):
                    return index
            if time.monotonic() > deadline:
                self.fail(f"no instance logged the upload of {path}")
            time.sleep(0.05)

    def download(self, index, path):
        return self.call(self.instances[index], "GET", "/" + path)

    def remove(self, index, path):
        return self.call(self.instances[index], "DELETE", "/api_remove?" + harness.signed_query(TOKEN, path))

    def assert_both_instances_serve(self, path, content):
        for index in (0, 1):
            reply = self.download(index, path)
            self.assertEqual(reply.status, 200, f"instance {index + 1}: {path}")
            self.assertEqual(reply.body, content, f"instance {index + 1}: {path}")

    def assert_gone_everywhere(self, path):
        """A removal through one mount reaches the other's metadata cache by an invalidation the bricks send
        on their own time: it is waited for, within a bound."""
        deadline = time.monotonic() + 10
        while any(self.download(index, path).status != 404 for index in (0, 1)):
            if time.monotonic() > deadline:
                self.fail(f"{path} is still served 10 s after its removal")
            time.sleep(0.1)

    def brick_pid(self, brick):
        status = subprocess.run(["gluster", "--mode=script", "volume", "status", self.volume, "--xml"],
                                capture_output=True, timeout=60)
        for node in ElementTree.fromstring(status.stdout).iter("node"):
            if node.findtext("path") == str(brick):
                return int(node.findtext("pid"))
        self.fail(f"gluster reports no process for the brick {brick}")

    # ---- the rehearsal

    def test_balanced_replicated_storage_survives_a_lost_brick(self):
        files = {f"uploads/scale/{n}/file-{n}.bin": os.urandom(size)
                 for n, size in enumerate((0, 1, 4096, 65537, 1024 * 1024 + 3, 3 * 1024 * 1024))}
        served_by = {path: self.upload(self.balancer, path, content) for path, content in files.items()}
        self.assertEqual(set(served_by.values()), {0, 1}, "round-robin sent every upload to one instance")

        for path, content in files.items():
            self.assert_both_instances_serve(path, content)
            for brick in (1, 2):  # each brick holds a whole copy
                self.assertEqual((self.state / "bricks" / str(brick) / path).read_bytes(), content, brick)

        survivor = "uploads/scale/survivor.bin"
        self.upload(self.balancer, survivor, b"kept across the brick failure")
        for path, index in served_by.items():
            other = 1 - index
            self.assertEqual(self.remove(other, path).status, 200, path)
            self.assertEqual(self.download(other, path).status, 404, path)
        for path, index in served_by.items():
            self.assert_gone_everywhere(path)

        # A brick dies; the volume goes on with the other copy.
        brick = self.state / "bricks" / "2"
        os.kill(self.brick_pid(brick), signal.SIGKILL)
        self.assert_both_instances_serve(survivor, b"kept across the brick failure")
        after = {f"uploads/scale/after/{n}.bin": os.urandom(100000 + n) for n in range(4)}
        served_after = {path: self.upload(self.balancer, path, content) for path, content in after.items()}
        for path, content in after.items():
            self.assert_both_instances_serve(path, content)
            self.assertFalse((brick / path).exists(), "the dead brick received a write")
            self.assertEqual(self.remove(1 - served_after[path], path).status, 200, path)
            self.assert_gone_everywhere(path)


if __name__ == "__main__":
    unittest.main()
