#!/usr/bin/python3
"""How the sanitizer runs in Ardour (scripts/sanitize-in-ardour.sh) tell whose a report is, on stacks
like the ones those runs write. The library given stands in for the plug-in's binary and for the
ONNX Runtime it bundles: a frame only counts where a call returns to in its code.

usage: sanitizer_judge_test.py <a shared library with calls in it>
"""

import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import daw_test  # noqa: E402

LIBRARY = None


def call_sites(library):
    """Offsets of a library's call instructions' last byte (what a sanitizer shows for a caller's
    frame: the return address less one), and of an instruction that is no call."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", str(library)], capture_output=True,
                             text=True, check=True).stdout
    lines = [line for line in listing.splitlines() if re.match(r"^\s+[0-9a-f]+:\t", line)]
    calls, others = [], []
    for line, following in zip(lines, lines[1:]):
        (calls if "\tcall" in line else others).append(int(following.split(":")[0], 16) - 1)
    return calls, [o for o in others if o + 1 not in {c + 1 for c in calls}]


class SanitizerJudge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp())
        cls.plugins = cls.work / "plugins"
        binaries = cls.plugins / "Marlune.vst3" / "Contents" / "x86_64-linux"
        binaries.mkdir(parents=True)
        cls.plugin = binaries / daw_test.PLUGIN_BINARY
        cls.runtime = binaries / (daw_test.BUNDLED_RUNTIME + ".1")
        shutil.copy(LIBRARY, cls.plugin)
        shutil.copy(LIBRARY, cls.runtime)
        calls, others = call_sites(LIBRARY)
        cls.call, cls.no_call = calls[-1], others[-1]
        cls.source = Path(__file__).resolve().parents[2]
        cls.sanitizer = daw_test.Sanitizer(Path("/runtime"), Path("/fix"), Path("/supp"), [cls.source], cls.plugins)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def frame(self, n, library, offset, unloaded=False):
        return f"    #{n} 0x7f00{offset:08x}  ({library}+{offset:#x}{', unloaded' if unloaded else ''})"

    def test_whose(self):
        allocator = "    #0 0x7f1 in operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95"
        ardour = "    #1 0x7f2 in Steinberg::HostAttributeList::setString(char const*, char16_t const*) " \
                 "(/usr/lib/ardour7/libardour.so.3+0xc501f7)"
        cases = [
            ("a call in the plug-in", [allocator, self.frame(1, self.plugin, self.call)], "ours"),
            ("a call in the unloaded plug-in", [allocator, self.frame(1, self.plugin, self.call, True)], "ours"),
            ("a number the fast unwinder read past Ardour's frame",
             [allocator, ardour, self.frame(2, self.plugin, self.no_call, True)], "Ardour"),
            ("a pointer into the plug-in's data", [allocator, ardour, self.frame(2, self.plugin, 0x7ffffff)], "Ardour"),
            ("only the bundled runtime", [allocator, self.frame(1, self.runtime, self.call)], "ONNX Runtime"),
            ("the runtime called from the plug-in",
             [allocator, self.frame(1, self.runtime, self.call), self.frame(2, self.plugin, self.call)], "ours"),
            ("a source file of ours", [f"    #3 0x7f3 in run() {self.source}/engine/InferenceFlow.cpp:120"], "ours"),
            ("UBSan on a source file of ours", [f"{self.source}/dsp/Stft.cpp:33:5: runtime error: shift exponent"],
             "ours"),
            ("the test's own preloaded library in the build tree",
             [allocator, f"    #16 0x7f4 in dlopen ({self.source}/build/tests/daw/libmarlune_daw_asan_preload.so+0x12cd)"],
             "Ardour"),
            ("Ardour alone", [allocator, ardour], "Ardour"),
        ]
        for what, frames, whose in cases:
            with self.subTest(what):
                self.assertEqual(self.sanitizer.whose("\n".join(frames)), whose)

    def test_unloaded_frames_are_named_from_the_process_module_lines(self):
        report = ("Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
                  "    #0 0x7f1 in operator new(unsigned long) asan_new_delete.cpp:95\n"
                  f"    #1 {0x7f0000100000 + self.call:#x}  (<unknown module>)\n")
        output = (f"MARLUNE-MODULE 41 0x7f0000100000 0x7f0000200000 {self.plugin}\n"
                  f"MARLUNE-MODULE 42 0x7f0000300000 0x7f0000400000 {self.plugin}\n")
        named = self.sanitizer.unloaded_frames_named(report, "41", output)
        self.assertIn(f"({self.plugin}+{self.call:#x}, unloaded)", named)
        self.assertEqual(self.sanitizer.whose(named), "ours")
        other_process = self.sanitizer.unloaded_frames_named(report, "42", output)
        self.assertIn("<unknown module>", other_process)
        self.assertEqual(self.sanitizer.whose(other_process), "Ardour")

    def test_a_library_loaded_later_where_the_plugin_was(self):
        """Ardour loads a panner where the unloaded plug-in was: a frame shown in it where it is no
        call is the plug-in's; one on a call of its own stays the panner's."""
        later = self.work / "libpanner.so"
        shutil.copy(LIBRARY, later)
        output = f"MARLUNE-MODULE 41 0x7f0000100000 0x7f0000200000 {self.plugin}\n"
        for offset_in_later, whose in ((self.no_call, "ours"), (self.call, "Ardour")):
            with self.subTest(whose=whose):
                report = ("Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
                          "    #0 0x7f1 in operator new(unsigned long) asan_new_delete.cpp:95\n"
                          f"    #1 {0x7f0000100000 + self.call:#x}  ({later}+{offset_in_later:#x})\n")
                self.assertEqual(self.sanitizer.whose(self.sanitizer.unloaded_frames_named(report, "41", output)),
                                 whose)

    def test_a_leak_report_splits_into_its_leaks(self):
        report = ("==7==ERROR: LeakSanitizer: detected memory leaks\n\n"
                  "Direct leak of 64 byte(s) in 1 object(s) allocated from:\n    #0 0x1 in a\n\n"
                  "Indirect leak of 8 byte(s) in 2 object(s) allocated from:\n    #0 0x2 in b\n    #1 0x3 in c\n\n"
                  "SUMMARY: AddressSanitizer: 80 byte(s) leaked in 3 allocation(s).\n")
        leaks = daw_test.leak_records(report)
        self.assertEqual([leak.splitlines()[0] for leak in leaks],
                         ["Direct leak of 64 byte(s) in 1 object(s) allocated from:",
                          "Indirect leak of 8 byte(s) in 2 object(s) allocated from:"])
        self.assertIn("#1 0x3 in c", leaks[1])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LIBRARY = Path(sys.argv.pop(1))
    unittest.main(verbosity=1)
