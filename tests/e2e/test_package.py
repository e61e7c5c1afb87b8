"""Installation: `cmake --install` and the Debian package that CPack builds from the existing build directory."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import harness


def build_dir():
    return pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR") or pathlib.Path(harness.binary_path()).parent)


def run(args, timeout=300, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kwargs)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-package-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def test_cmake_install_puts_both_binaries_and_the_unit_under_the_prefix(self):
        prefix = self.scratch / "prefix"
        result = run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        for name in ("kestrum", "kestrum-sign"):
            self.assertTrue(os.access(prefix / "bin" / name, os.X_OK), name)
        unit = (prefix / "lib/systemd/system/kestrum.service").read_text()
        self.assertIn(f"exec {prefix}/bin/kestrum -h 127.0.0.1", unit)
        self.assertTrue((prefix / "lib/sysusers.d/kestrum.conf").is_file())
        self.assertTrue((prefix / "share/doc/kestrum/examples/kestrum-proxy.conf").is_file())


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing; the Debian package was not built")
        config = build_dir() / "CPackConfig.cmake"
        if not config.is_file():
            raise AssertionError(f"{config} is missing: the build directory was not configured with CPack")
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kestrum-package-"))
        try:
            result = run(["cpack", "--config", str(config), "-B", str(cls.scratch / "out")])
            if result.returncode != 0:
                raise AssertionError(f"cpack failed:\n{result.stdout.decode()}\n{result.stderr.decode()}")
            arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
            cls.deb = cls.scratch / "out" / f"kestrum_0.1_{arch}.deb"
            if not cls.deb.is_file():
                raise AssertionError(f"no {cls.deb.name} in {sorted(os.listdir(cls.scratch / 'out'))}")
            cls.root = cls.scratch / "root"
            extracted = run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)])
            if extracted.returncode != 0:
                raise AssertionError(extracted.stderr.decode())
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", str(self.deb), name]).stdout.decode().strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "kestrum")
        self.assertEqual(self.field("Version"), "0.1")
        self.assertIn("@", self.field("Maintainer"))
        self.assertTrue(self.field("Description"))
        depends = self.field("Depends")
        for library in ("libc6", "libstdc++6", "libssl3", "libyaml-cpp0.7", "libexpat1"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)}( \(|,|$)", depends)

    def test_extracted_binaries_run(self):
        service = run([str(self.root / "usr/bin/kestrum"), "--help"], timeout=10)
        self.assertEqual(service.returncode, 0, service.stderr)
        self.assertTrue(service.stderr.startswith(b"Usage of "), service.stderr)
        self.assertEqual(service.stdout, b"")
        tool = run([str(self.root / "usr/bin/kestrum-sign"), "--help"], timeout=10)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        self.assertIn(b"--token-file", tool.stdout)

    def test_unit_and_service_user(self):
        unit = (self.root / "usr/lib/systemd/system/kestrum.service").read_text()
        self.assertIn("exec /usr/bin/kestrum -h 127.0.0.1 -p 8001", unit)
        self.assertIn("u kestrum ", (self.root / "usr/lib/sysusers.d/kestrum.conf").read_text())
        control = self.scratch / "control"
        self.assertEqual(run(["dpkg-deb", "-e", str(self.deb), str(control)]).returncode, 0)
        self.assertTrue(os.access(control / "postinst", os.X_OK))
        if shutil.which("sh"):
            self.assertEqual(run(["sh", "-n", str(control / "postinst")]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
