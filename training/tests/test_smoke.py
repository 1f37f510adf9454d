"""The training code's seconds-long smoke check (training.smoke) as part of the suite."""
import os
import subprocess
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


class SmokeTest(unittest.TestCase):
    def test_smoke_check_passes(self):
        done = subprocess.run([sys.executable, "-m", "training.smoke"], cwd=ROOT, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
