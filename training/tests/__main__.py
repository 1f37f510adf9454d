"""The training code's tests, from the repository root:

    /usr/bin/python3 -m training.tests

(or ``python3 -m unittest discover -s training/tests -t .``). Exits 77, which CTest counts as
skipped, when the training packages are not installed (scripts/bootstrap.sh with WITH_TRAINING=1).
"""
import importlib.util
import os
import shutil
import sys
import unittest

MODULES = ("torch", "numpy", "scipy", "soundfile", "onnx")
PROGRAMS = ("ffmpeg", "ffprobe")
SKIPPED = 77


def missing():
    return [m for m in MODULES if importlib.util.find_spec(m) is None] + [p for p in PROGRAMS if not shutil.which(p)]


def main():
    gaps = missing()
    if gaps:
        print(f"training tests skipped: {', '.join(gaps)} not installed "
              "(WITH_TRAINING=1 scripts/bootstrap.sh installs them)")
        return SKIPPED
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, top_level_dir=os.path.dirname(os.path.dirname(here)))
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
