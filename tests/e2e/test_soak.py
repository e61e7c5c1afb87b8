"""The soak in its short form: bench/soak for 60 seconds against the built binary, which must end clean."""

import pathlib
import signal
import subprocess
import sys
import unittest

from harness import binary_path

SOAK = pathlib.Path(__file__).resolve().parents[2] / "bench" / "soak"


class SoakTest(unittest.TestCase):
    def test_sixty_seconds_of_mixed_load_leave_every_file_right_and_nothing_held(self):
        soak = subprocess.Popen([sys.executable, str(SOAK), "--seconds", "60", "--binary", binary_path()],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = soak.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            soak.send_signal(signal.SIGTERM)  # the soak stops its server before it ends
            out, err = soak.communicate(timeout=60)
        print(out, err, sep="\n", file=sys.stderr)
        self.assertEqual(soak.returncode, 0, out + err)
        self.assertIn("errors: 0", out)


if __name__ == "__main__":
    unittest.main()
