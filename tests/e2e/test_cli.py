"""The command line: option reading, help, the start-up log, refusing to start, failing to listen."""

import re
import socket
import unittest

import harness

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
BANNER = "欢迎使用Kestrum存储，当前版本:0.1"
MISSING_TOKEN = "当前并未配置token，请使用-t 跟上您的秘钥 使用 --help可以获取帮助"
LISTING = (
    "  -d\t是否开启debug模式 示例: -d true \n"
    "  -h string\n"
    "    \t输入监听主机地址 示例: -h 127.0.0.1 (default \"0.0.0.0\")\n"
    "  -p int\n"
    "    \t输入监听端口 示例:-p 8001 (default 8001)\n"
    "  -t string\n"
    "    \t输入token 示例:-t xxxxx\n"
)


def usage():
    return f"Usage of {harness.binary_path()}:\n{LISTING}".encode()


def started(host, port):
    return f"系统启动成功,监听主机:{host} 监听端口:{port}"


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class StartupLog:
    """Checks the log on standard error line by line: date and time, a blank, the message."""

    def assert_log(self, text, messages):
        lines = text.split("\n")
        self.assertEqual(lines[-1], "", f"log does not end with a newline: {text!r}")
        lines = lines[:-1]
        self.assertEqual(len(lines), len(messages), text)
        for line, message in zip(lines, messages):
            expected = STAMP + (re.escape(message) if message is not None else r"\S.*")
            self.assertRegex(line, "^" + expected + "$")


class OptionErrorsAndHelp(unittest.TestCase):
    def test_errors_print_message_and_usage_with_status_2(self):
        cases = [
            (["-h"], "flag needs an argument: -h"),
            (["-t", "x", "-p"], "flag needs an argument: -p"),
            (["-d=yes"], 'invalid boolean value "yes" for -d: parse error'),
            (["-p", "80a"], 'invalid value "80a" for flag -p: parse error'),
            (["-p", "9" * 20], f'invalid value "{"9" * 20}" for flag -p: value out of range'),
            (["-x"], "flag provided but not defined: -x"),
            (["-t", "secret", "-x=1"], "flag provided but not defined: -x"),
            (["---t"], "bad flag syntax: ---t"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = harness.run_binary(args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, message.encode() + b"\n" + usage())
                self.assertEqual(result.stdout, b"")

    def test_help_prints_usage_alone_with_status_0(self):
        for args in (["-help"], ["--help"], ["-t", "x", "--help", "-x"]):
            with self.subTest(args=args):
                result = harness.run_binary(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, usage())
                self.assertEqual(result.stdout, b"")


class MissingToken(unittest.TestCase, StartupLog):
    def test_refuses_to_start_after_the_banners(self):
        cases = [
            [],
            ["-t="],
            ["-t", ""],
            ["-d", "true", "-t", "x"],  # "true" ends the reading: -t is never read
            ["word", "-t", "x"],
            ["--", "-t", "x"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = harness.run_binary(args)
                self.assertEqual(result.returncode, 1)
                self.assert_log(result.stderr.decode(), [BANNER, None, MISSING_TOKEN])
                self.assertEqual(result.stdout, b"")


class ListenFailure(unittest.TestCase, StartupLog):
    def test_port_in_use_ends_with_status_0_after_the_started_line(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            result = harness.run_binary(["-h", "127.0.0.1", "-p", str(port), "-t", "tok"])
            self.assertEqual(result.returncode, 0)
            self.assert_log(result.stderr.decode(), [BANNER, None, started("127.0.0.1", port)])
            self.assertEqual(result.stdout, b"")

            debug = harness.run_binary(["-h", "127.0.0.1", "-p", str(port), "-t", "tok", "-d"])
            self.assertEqual(debug.returncode, 0)
            lines = debug.stderr.decode().splitlines()
            self.assertRegex(lines[2], "^" + STAMP + re.escape(started("127.0.0.1", port)) + "$")
            self.assertEqual(len(lines), 4, debug.stderr)
            self.assertIn("[ERROR] ", lines[3])

    def test_addresses_the_reader_accepts_but_listening_refuses(self):
        cases = [
            (["-h", "127.0.0.1", "-p", "70000"], "127.0.0.1", "70000"),
            (["-h", "127.0.0.1", "-p", "-1"], "127.0.0.1", "-1"),
            (["-h", "127.0.0.1", "-p", "0x11170"], "127.0.0.1", "70000"),
            (["-h", "::1", "-p", "0"], "::1", "0"),  # ::1:0 is no valid address
        ]
        for args, host, port in cases:
            with self.subTest(args=args):
                result = harness.run_binary(args + ["-t", "tok"])
                self.assertEqual(result.returncode, 0)
                self.assert_log(result.stderr.decode(), [BANNER, None, started(host, port)])


class Serving(unittest.TestCase, StartupLog):
    def upload(self, server, token, name="a.txt", content=b"hello"):
        query = harness.signed_query(token, f"uploads/{name}")
        content_type, body = harness.multipart([("file", content, name)])
        return server.request("POST", f"/api_upload?{query}", {"Content-Type": content_type}, body)

    def test_started_log_and_release_mode(self):
        with harness.Server(token="tok") as server:
            server.wait_for_output("stderr", re.escape(started("127.0.0.1", server.port)))
            self.assert_log(server.stderr(), [BANNER, None, started("127.0.0.1", server.port)])
            self.assertEqual(self.upload(server, "tok").status, 200)
            server.wait_for_output("stdout", r"/api_upload\?")
            self.assertNotIn("Listening and serving HTTP on", server.stdout())

    def test_debug_mode_prints_the_listen_address(self):
        with harness.Server(token="tok", debug=True) as server:
            server.wait_for_output("stdout", re.escape(f"Listening and serving HTTP on 127.0.0.1:{server.port}"))

    def test_token_forms(self):
        cases = [
            ([], "test-token"),
            (["-t", "second"], "second"),  # the last -t counts
            (["-t=inline"], "inline"),
            (["--t=double-dash"], "double-dash"),
            (["--t", "spaced"], "spaced"),
            (["-t", "-d"], "-d"),  # -d is the token, debug mode stays off
            (["-t", "kept", "word", "-t", "ignored", "-d"], "kept"),
        ]
        for extra, token in cases:
            with self.subTest(extra=extra), harness.Server(extra_args=extra) as server:
                self.assertEqual(self.upload(server, "wrong-token").status, 402)
                reply = self.upload(server, token)
                self.assertEqual(reply.status, 200, reply.body.decode(errors="replace"))
                self.assertEqual((server.root / "uploads" / "a.txt").read_bytes(), b"hello")
                self.assertNotIn("Listening and serving HTTP on", server.stdout())

    def test_token_is_hidden_from_the_process_command_line(self):
        secret = "s3cret-Token-Value"
        for extra in ([], ["--t=" + secret + "2"], ["-t=" + secret + "3"]):
            with self.subTest(extra=extra), harness.Server(token=secret, extra_args=extra) as server:
                cmdline = pathlib_read(f"/proc/{server.pid}/cmdline")
                self.assertNotIn(secret.encode(), cmdline)
                self.assertIn(b"-t\0", cmdline)
                self.assertNotIn(secret, server.stderr())
                self.assertNotIn(secret, server.stdout())

    def test_port_in_other_bases(self):
        port = harness.free_port()
        for text in (hex(port), "0" + format(port, "o"), "0b" + format(port, "b"), f"{port:_}"):
            with self.subTest(port=text), harness.Server(port=port, extra_args=["-p", text]) as server:
                server.wait_for_output("stderr", re.escape(started("127.0.0.1", server.port)))
                reply = server.request("GET", "/")
                self.assertEqual(reply.status, 404)

    def test_empty_host_listens_on_every_address(self):
        with harness.Server(extra_args=["-h="]) as server:
            server.wait_for_output("stderr", re.escape(started("", server.port)))
            self.assertEqual(server.request("GET", "/").status, 404)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_bracketed_ipv6_host(self):
        with harness.Server(host="[::1]") as server:
            server.wait_for_output("stderr", re.escape(started("[::1]", server.port)))
            self.assertEqual(server.request("GET", "/").status, 404)


def pathlib_read(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
