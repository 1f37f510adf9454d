#!/usr/bin/python3
"""The built VST3 and LV2 bundles in a real DAW: Debian's Ardour 7, driven headless by ardour7-lua.

A generated stereo file goes on a track, and Ardour's own export (32-bit float WAV of the master
bus) renders it through the plug-in: with the stem "Vocals" as soon as Ardour's own latency update
after inserting is through (not waiting for the plug-in) and again after the usual wait, bypassed
by the host, "Vocals" again from the saved session and "Instrumental"; the session saved with
"Instrumental" is reopened and rendered once more. Copies of the session saved after inserting render with the
latency setting "Low" (restored from the saved state, then saved and reopened by Ardour) and with
both of the plug-in's output pairs on the master bus (chosen stem on channels 1/2, the other on
3/4). Each step is one run of session.lua in ardour7-lua. What a user would hear is checked: every
render has the file's length and lines up with it (Ardour compensates the latency the plug-in
reports), the two stems add up to the input, the same settings render the same bits, the early
export and the "Low" renders equal the Vocals render, one instance's two outputs equal the two
stems, bypass leaves the input as it was, and the stem and latency choices survive the reopen. The
plug-in is removed from a copy of the session, which is saved without it. A user preset with
"Instrumental" and "Low", saved through Ardour's preset call, is loaded into a new instance: the load
returns, and the render equals the one of the session saved with those settings (a JUCE gain
plug-in, built from the same JUCE, goes through the same preset calls first). Six instances in one
session (three "Standard", three "Low", stems alternating) all run in each of two exports, each
export hearing one track (Standard Vocals, Low Instrumental): each render is bit-identical to its
settings' render alone. The LV2 goes into a session of its
own, found by its URI, and renders the file with its default stem: the render has to line up with
the file and equal the VST3's Vocals render.

With --sanitizer-runtime (scripts/sanitize-in-ardour.sh) the bundles are an AddressSanitizer build
and the runtime is preloaded into every Ardour process (with --sanitizer-preload-fix, which lets it
start there): a sanitizer report with our code on the stack fails its step.

Exits 77 (ctest's skip code) only when Ardour is not installed.
"""

import argparse
import base64
import functools
import os
import shutil
import signal
import struct
import subprocess
import sys
import re
import uuid
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from audio_checks import energy_db, lag_samples, make_test_song, read_wav_float, write_wav_float  # noqa: E402

SKIP = 77
RATE = 44100
BLOCK = 1024
SECONDS = 15
LENGTH = RATE * SECONDS
SESSION_NAME = "marlune-daw"
LUA_TOOL = "ardour7-lua"
SCANNER = Path("/usr/lib/ardour7/ardour-vst3-scanner")
ARDOUR_LIBS = Path("/usr/lib/ardour7")
# The plug-in's binary, named alike in both bundles, and the ONNX Runtime it bundles.
PLUGIN_BINARY = "Marlune.so"
BUNDLED_RUNTIME = "libonnxruntime_marlune.so"

# The plug-in's latency in samples at the test's rate (44.1 kHz) with the latency setting
# "Standard" (its default), "Low" and "Live".
STANDARD_LATENCY = 265216
LOW_LATENCY = 93020
LIVE_LATENCY = 16556
# Each export (named after its step's render) and its channels: "both-stems" holds the plug-in's two
# output pairs side by side.
RENDERS = {"vocals-early": 2, "vocals-1": 2, "bypassed": 2, "vocals-2": 2, "vocals-low": 2, "vocals-low-reopened": 2,
           "vocals-live": 2, "both-stems": 4, "instrumental": 2, "reopened": 2, "lv2-vocals": 2, "instrumental-low": 2,
           "preset-instrumental-low": 2, "six-1": 2, "six-6": 2}
# The six-instance session: each track's latency setting and stem, in track order ("Six 1"...).
SIX = [("standard", "vocals"), ("standard", "instrumental"), ("standard", "vocals"),
       ("low", "instrumental"), ("low", "vocals"), ("low", "instrumental")]
# The tracks heard, one per export: one of each latency and stem. A six-instance export crashed
# Ardour 7.3 (its heap found corrupted) in about half the tries against a quarter with one instance,
# so an export of every track would make the test fail for Ardour's sake every few runs.
SIX_HEARD = (1, 6)
# The user preset the preset steps save and load, where Ardour keeps a user's VST3 presets (in the
# private $HOME).
PRESET_NAME = "daw-instrumental-low"
PRESET_FOLDER = Path(".vst3/presets/Tarvex/Marlune")
# A preset step takes some 10 s; one that hangs is stopped sooner than other steps.
PRESET_TIMEOUT = 60
# Error energy relative to the input energy that still counts as "the same signal".
SAME_SIGNAL_DB = -90.0
# A render section quieter than this (relative to the input over the same span) is too quiet to
# tell its lag.
MEASURABLE_DB = -40.0
# Wide enough to see the whole reported latency (about 6 s) go uncompensated either way.
MAX_LAG = 8 * RATE
# Hung runs end here instead of at ctest's timeout, with their output kept; a step takes 5-20 s. A
# hung run is stopped with SIGABRT, so that the crash report shows where its main thread was.
RUN_TIMEOUT = 300
# Runs of one step when Ardour itself crashes. Debian's ardour7-lua 7.3 corrupts its heap on its own:
# a run that loads a session, exports once and maybe saves, with no plug-in anywhere, crashed in
# 10-30 % of tries on a two-core machine (2 to 6 of 16-20 per variant; in the export's teardown, in
# save_state or at exit), and Ardour's own ardour7-export did no better. With one retry the test
# would fail for Ardour's sake several times in a hundred, so a step is tried up to four times; a
# crash with our libraries on the crashing thread's stack fails at once, and one in every try
# counts as ours. The same heap also hangs a run now and then: its main thread waits forever for
# the C library's allocator lock while the session is torn down. A run that hangs after its step's
# work (past the "closing" report) counts as such a crash, judged by where its main thread was.
ATTEMPTS = 4


# ---------------------------------------------------------------- measurements ------------------

def section_lags(render, reference, section_seconds=5):
    """Lag of each section of the render against the whole input: (start s, lag or None if too quiet)."""
    result = []
    step = section_seconds * RATE
    for start in range(0, len(render), step):
        part = np.zeros_like(render)
        part[start:start + step] = render[start:start + step]
        if energy_db(part[start:start + step], reference[start:start + step]) < MEASURABLE_DB:
            result.append((start / RATE, None))
        else:
            result.append((start / RATE, lag_samples(part, reference, MAX_LAG)))
    return result


def difference(render, other, reference):
    """(bit-identical?, error energy in dB relative to reference, what differs) of two renders."""
    if render.tobytes() == other.tobytes():
        return True, -np.inf, "bit-identical"
    differ = render != other
    error = energy_db(render - other, reference)
    return False, error, (f"error {error:.1f} dB re input, {int(np.count_nonzero(differ))} samples differ, "
                          f"first at frame {int(np.argmax(np.any(differ, axis=1)))}")


# ---------------------------------------------------------------- running Ardour ---------------

class ArdourCrashedEveryTry(Exception):
    """Every try of a step crashed inside Ardour, never with the plug-in on the stack."""


class Failure(Exception):
    pass


class Hung(Failure):
    """A step whose work never finished; `frames` is where its main thread was."""

    def __init__(self, message, frames):
        super().__init__(message)
        self.frames = frames


class Sanitizer:
    """The sanitizer runtime (AddressSanitizer, with UBSan) of plug-ins built with it
    (scripts/sanitize-in-ardour.sh), preloaded into every Ardour process of a run: every allocation
    of the process, Ardour's and its libraries' as well as the plug-in's, comes from its allocator,
    so heap overflows and uses after free are found whoever commits them, besides the checks of our
    instrumented code (stack, globals, UBSan) and leaks. A small library preloaded after it
    (tests/daw/asan_preload.c) lets it start in Ardour's headless tool, and prints where our
    libraries were loaded, so that leaks of the plug-in Ardour unloaded before its exit are still
    traced to it. Each process writes its
    reports to files of its own; a report with a frame in our code (the plug-in's binary, or a
    source file of ours or of the JUCE we build) fails the step, every other one is kept as ONNX
    Runtime's (frames in the runtime we bundle, called from none of ours) or Ardour's (and its
    libraries'): the process stops at the first error, and the step is tried again like any crash
    of Ardour's own."""

    def __init__(self, runtime, preload_fix, suppressions, source_dirs, plugins_dir):
        self.runtime = runtime
        self.plugins_dir = plugins_dir
        self.preload_fix = preload_fix
        self.suppressions = suppressions
        self.source_dirs = [str(d) for d in source_dirs]
        self.foreign = []  # (report file, whose, the report) of errors without our code
        self.foreign_leaks = []  # (report file, {whose: number of leaks}) of processes that leaked, none of it ours

    def environment(self, log_prefix, other_preloads=(), leaks=True):
        # The runtime comes first among the preloads, so its allocator and interceptors take over
        # the whole process. Leaks are reported at exit and judged like any report; a leak report
        # alone does not change the exit status (Ardour's own leaks would fail every run otherwise).
        # Mismatched allocation and release functions are not checked: Ardour's own would end
        # every run at once. The stack of an error is unwound in full; those of each allocation and
        # release the fast way, which in code built without frame pointers (Ardour, ONNX Runtime)
        # keeps only the first frames: unwinding each of them in full made a step take about six
        # times as long (a minute instead of ten seconds).
        return {
            "LD_PRELOAD": ":".join(str(p) for p in (self.runtime, self.preload_fix, *other_preloads)),
            "MARLUNE_ASAN_MODULES_UNDER": str(self.plugins_dir),
            "ASAN_OPTIONS": f"log_path={log_prefix}.asan:halt_on_error=1:abort_on_error=1:detect_leaks={int(leaks)}:"
                            "detect_odr_violation=0:alloc_dealloc_mismatch=0",
            "LSAN_OPTIONS": f"exitcode=0:suppressions={self.suppressions}",
            "UBSAN_OPTIONS": f"log_path={log_prefix}.ubsan:print_stacktrace=1:halt_on_error=0",
        }

    def whose(self, report):
        """"ours" when a frame lies in our code, else "ONNX Runtime" when one lies in the runtime we
        bundle, else "Ardour"."""
        frames = [line for line in report.splitlines() if re.match(r"^\s*#\d+ ", line) or "runtime error:" in line]
        in_bundle = [f for f in frames if self.in_bundle_code(f)]
        # A source file with its line, not a library's path (the build tree, with the test's own
        # preloaded libraries, may lie in the source tree).
        sources = [m.group(1) for f in frames for m in re.finditer(r"(?:^|\s)(/[^\s()]+):\d+", f)]
        if any(BUNDLED_RUNTIME not in f for f in in_bundle) or any(src.startswith(d) for src in sources
                                                                    for d in self.source_dirs):
            return "ours"
        return "ONNX Runtime" if in_bundle else "Ardour"

    def in_bundle_code(self, frame):
        """Whether a frame is a return address into the code of a library in the plug-ins folder.
        Allocation stacks are unwound the fast way, which past a library built without frame
        pointers takes whatever the stack holds for return addresses: a pointer to a string among
        the plug-in's data, or a number that happens to lie in its code."""
        where = re.search(r"\((/[^()\s]+)\+(0x[0-9a-f]+)(?:, unloaded)?\)", frame)
        if where is None or str(self.plugins_dir) not in where.group(1):
            return False
        return follows_call(where.group(1), int(where.group(2), 16))

    def unloaded_frames_named(self, report, pid, output):
        """The report with each frame that lies in a library of ours after Ardour unloaded it named
        after that library: the preload fix prints where process `pid` loaded them (MARLUNE-MODULE
        lines in `output`), and Ardour unloads a plug-in before the exit's leak report. Such a frame
        shows as "<unknown module>", or as a library Ardour loaded later at the same address where
        it is no call there."""
        ranges = [(int(start, 16), int(end, 16), path) for p, start, end, path in
                  re.findall(r"(?m)^MARLUNE-MODULE (\d+) (0x[0-9a-f]+) (0x[0-9a-f]+) (\S+)$", output) if p == pid]

        def name(match):
            address = int(match.group(2), 16)
            shown = re.search(r"\((/[^()\s]+)\+(0x[0-9a-f]+)\)$", match.group(3))
            if shown is not None and (str(self.plugins_dir) in shown.group(1)
                                      or follows_call(shown.group(1), int(shown.group(2), 16))):
                return match.group(0)
            if shown is None and "(<unknown module>)" not in match.group(3):
                return match.group(0)
            for start, end, path in ranges:
                if start <= address < end:
                    return f"{match.group(1)}{match.group(2)}  ({path}+{address - start:#x}, unloaded)"
            return match.group(0)
        return re.sub(r"(?m)^(\s*#\d+ )(0x[0-9a-f]+)(.*)$", name, report)

    def reports(self, log_prefix):
        """Every report the run's processes wrote, one text each."""
        found = []
        for path in sorted(log_prefix.parent.glob(log_prefix.name + ".*san.*")):
            text = path.read_text(errors="replace")
            # A file may hold several reports (UBSan goes on after each).
            parts = re.split(r"(?m)^(?===\d+==ERROR|.*runtime error:)", text)
            found += [(path, part.strip()) for part in parts if "ERROR" in part or "runtime error:" in part]
        return found


class Ardour:
    def __init__(self, work, plugins_dir, vst3_bundles, lua_script, crash_lib, sanitizer=None):
        self.work = work
        self.sanitizer = sanitizer
        self.plugins_dir = plugins_dir
        self.vst3_bundles = vst3_bundles
        self.lua_script = lua_script
        self.crash_lib = crash_lib
        self.logs = work / "logs"
        self.logs.mkdir()
        home = work / "home"
        self.env = dict(os.environ)
        # Everything Ardour and the plug-in write per user (config, scan cache, logs) stays in the
        # build tree; LD_PRELOAD is only for the DAW processes, set per run.
        self.env.update({
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_STATE_HOME": str(home / ".local/state"),
            "VST3_PATH": str(plugins_dir),
            "LV2_PATH": str(plugins_dir),
            "MARLUNE_DAW_PRESET": PRESET_NAME,
        })
        self.env.pop("LD_PRELOAD", None)
        for d in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
            Path(self.env[d]).mkdir(parents=True, exist_ok=True)
        self.export_preset = None

    def config_dir(self):
        return Path(self.env["XDG_CONFIG_HOME"]) / "ardour7"

    def install_export_preset(self, export_dir):
        """A private export format (plain WAV, 32-bit float, session rate, no processing) and a preset
        using it, in the private config folder where Ardour looks for user presets. The file is named
        after the timespan, which SimpleExport names as the script asks."""
        folder = self.config_dir() / "export"
        folder.mkdir(parents=True, exist_ok=True)
        format_id, preset_id = str(uuid.uuid4()), str(uuid.uuid4())
        (folder / "marlune-float-wav.format").write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<ExportFormatSpecification name="Marlune test float WAV" id="{format_id}" with-cue="false" with-toc="false" with-mp4chaps="false" command="" analyse="false" soundcloud-upload="false">
  <Encoding id="F_WAV" type="T_Sndfile" extension="wav" name="WAV" has-sample-format="true" channel-limit="256"/>
  <SampleRate rate="1"/>
  <SRCQuality quality="SRC_SincBest"/>
  <EncodingOptions>
    <Option name="sample-format" value="SF_Float"/>
    <Option name="dithering" value="D_None"/>
    <Option name="tag-metadata" value="false"/>
    <Option name="tag-support" value="false"/>
    <Option name="broadcast-info" value="false"/>
  </EncodingOptions>
  <Processing>
    <Normalize enabled="false" loudness="no" dbfs="0" lufs="-23" dbtp="-1"/>
    <Silence>
      <Start><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></Start>
      <End><Trim enabled="false"/><Add enabled="false"><Duration format="Timecode" hours="0" minutes="0" seconds="0" frames="0"/></Add></End>
    </Silence>
  </Processing>
</ExportFormatSpecification>
""")
        (folder / "marlune-float-wav.preset").write_text(f"""<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="{preset_id}" name="Marlune test float WAV">
  <ExportFormat id="{format_id}"/>
  <ExportFilename>
    <Folder relative="0" path="{export_dir}"/>
    <Field name="label" enabled="0"/>
    <Field name="session" enabled="0"/>
    <Field name="snapshot" enabled="0"/>
    <Field name="timespan" enabled="1"/>
    <Field name="revision" enabled="0"/>
    <Field name="time" enabled="0" value="T_None"/>
    <Field name="date" enabled="0" value="D_None"/>
  </ExportFilename>
</ExportPreset>
""")
        self.export_preset = preset_id

    def scan(self):
        """ardour7-lua never scans by itself; it reads the cache ardour-vst3-scanner writes
        ($XDG_CACHE_HOME/ardour7/vst/*.v3i), one file per bundle."""
        env = dict(self.env, LD_LIBRARY_PATH=str(ARDOUR_LIBS))
        for bundle in self.vst3_bundles:
            name = bundle.stem
            if self.sanitizer is not None:
                # No leak check: the scanner unloads the plug-in before it exits, so a leak report
                # could not say whose.
                env.update(self.sanitizer.environment(self.logs / f"scan-{name}", leaks=False))
            proc, _ = self._run(f"scan-{name}", [str(SCANNER), "-f", str(bundle)], env)
            self._judge_sanitizer_reports(f"scan-{name}", self.logs / f"scan-{name}", proc.stdout + proc.stderr)
            if proc.returncode != 0:
                raise Failure(f"ardour-vst3-scanner failed on {bundle.name} ({describe_exit(proc.returncode)}); "
                              f"see {self.logs}/scan-{name}-1.log")
            caches = (Path(self.env["XDG_CACHE_HOME"]) / "ardour7" / "vst").glob("*.v3i")
            if not any(name in c.read_text(errors="replace") for c in caches):
                raise Failure(f"no scan cache file lists {name}")

    def step(self, name, session_dir, export_dir, latency, timeout=RUN_TIMEOUT):
        """Runs one step of session.lua, whose plug-in is expected to report `latency` samples. A crash
        outside the plug-in's libraries is retried from the session and exports as they were before
        (see ATTEMPTS); a crash with our code on the stack, or one in every try, fails."""
        backup = self.work / f"session-before-{name}"
        if session_dir.exists():
            shutil.copytree(session_dir, backup)
        earlier_exports = set(export_dir.iterdir())
        env = dict(self.env, LD_PRELOAD=str(self.crash_lib), MARLUNE_DAW_STEP=name,
                   MARLUNE_DAW_SESSION_DIR=str(session_dir), MARLUNE_DAW_SESSION_NAME=SESSION_NAME,
                   MARLUNE_DAW_RATE=str(RATE), MARLUNE_DAW_BLOCK=str(BLOCK), MARLUNE_DAW_LENGTH=str(LENGTH),
                   MARLUNE_DAW_EXPORT_DIR=str(export_dir), MARLUNE_DAW_EXPORT_PRESET=self.export_preset,
                   MARLUNE_DAW_LATENCY=str(latency))
        for attempt in range(1, ATTEMPTS + 1):
            log_prefix = self.logs / f"{name}-{attempt}"
            if self.sanitizer is not None:
                env.update(self.sanitizer.environment(log_prefix, [self.crash_lib]))
            proc, hung = self._run(name, [LUA_TOOL, str(self.lua_script)], env, attempt, timeout)
            output = proc.stdout + proc.stderr
            self._judge_sanitizer_reports(name, log_prefix, output)
            if proc.returncode == 0 and not hung:
                return parse_reports(output)
            log = self.logs / f"{name}-{attempt}.log"
            frames = [f for f in (line.split()[1:] for line in output.splitlines()
                                  if line.startswith("MARLUNE-CRASH-FRAME ")) if len(f) >= 2]
            stacks = self.logs / f"{name}-{attempt}.threads.txt"
            in_plugin = threads_in_plugin(stacks, self.plugins_dir) if hung else []
            where_threads = (f"\nevery thread's stack: {stacks}; threads inside the plug-in then: "
                             f"{'; '.join(in_plugin) or 'none'}") if hung and stacks.is_file() else ""
            if hung and "MARLUNE closing=" not in output and not (waiting_for_export(frames)
                                                                  and attempt < ATTEMPTS):
                raise Hung(f"step '{name}' did not finish within {timeout} s; its main thread was at:\n  "
                           + "\n  ".join(describe_frames(frames, self.plugins_dir)) + where_threads
                           + f"\nsee {log}", frames)
            signum = crash_signal(proc.returncode)
            if signum is None:
                raise Failure(f"step '{name}' failed ({describe_exit(proc.returncode)}): "
                              f"{last_error(output)}; see {log}")
            what = (f"hung in its export (stopped after {timeout} s)" if "MARLUNE closing=" not in output
                    else f"hung while closing (stopped after {timeout} s)") if hung else \
                f"crashed ({describe_exit(proc.returncode)})"
            ours = any(str(self.plugins_dir) in f[1] for f in frames)
            if ours and not heap_check_abort(frames, self.plugins_dir):
                raise Failure(f"step '{name}' {what} in the plug-in:\n  "
                              + "\n  ".join(describe_frames(frames, self.plugins_dir)) + f"\nsee {log}")
            if ours:
                print(f"note: step '{name}': the C library found the heap corrupted while the plug-in freed or "
                      f"allocated memory ({what}):\n  "
                      + "\n  ".join(describe_frames(frames, self.plugins_dir)), flush=True)
            else:
                print(f"note: step '{name}' {what} in Ardour (no plug-in frame on the stack){where_threads}",
                      flush=True)
            if attempt == ATTEMPTS:
                message = (f"step '{name}' crashed or hung in each of {ATTEMPTS} tries, the last {what}; "
                           f"see {self.logs}/{name}-*.log")
                if ours or hung:
                    raise Failure(message)
                for stale in set(export_dir.iterdir()) - earlier_exports:
                    stale.unlink()  # written by a process that then crashed: not to be judged
                raise ArdourCrashedEveryTry(message)
            print(f"note: running step '{name}' again; log of this try: {log}", flush=True)
            shutil.rmtree(session_dir, ignore_errors=True)
            if backup.exists():
                shutil.copytree(backup, session_dir)
            for stale in set(export_dir.iterdir()) - earlier_exports:
                stale.unlink()

    def _judge_sanitizer_reports(self, name, log_prefix, output):
        if self.sanitizer is None:
            return
        for path, report in self.sanitizer.reports(log_prefix):
            report = self.sanitizer.unloaded_frames_named(report, path.suffix[1:], output)
            if "LeakSanitizer" in report:
                self._judge_leaks(name, path, report)
                continue
            whose = self.sanitizer.whose(report)
            if whose == "ours":
                excerpt = "\n  ".join(report.splitlines()[:40])
                raise Failure(f"step '{name}': sanitizer report with our code on the stack ({path}):\n  {excerpt}")
            self.sanitizer.foreign.append((path, whose, report))
            print(f"note: step '{name}': sanitizer report in {whose}, without our code ({path}):\n  "
                  + "\n  ".join(report.splitlines()[:16]), flush=True)

    def _judge_leaks(self, name, path, report):
        """A process's leak report lists every leak of the process; each one is judged by its own
        allocation stack."""
        leaks = leak_records(report)
        by_whom = {}
        for leak in leaks:
            by_whom.setdefault(self.sanitizer.whose(leak), []).append(leak)
        ours = by_whom.pop("ours", [])
        if ours:
            excerpt = "\n  ".join("\n".join(ours[:3]).splitlines()[:40])
            raise Failure(f"step '{name}': {len(ours)} leak(s) allocated by our code ({path}):\n  {excerpt}")
        # Allocated by a library unloaded before the exit that is not ours: no frame can say whose.
        unloaded = sum("<unknown module>" in leak for leak in leaks)
        self.sanitizer.foreign_leaks.append((path, {whose: len(found) for whose, found in by_whom.items()}))
        print(f"note: step '{name}': leaks, none allocated by our code: "
              + ", ".join(f"{len(found)} in {whose}" for whose, found in sorted(by_whom.items()))
              + (f" ({unloaded} from an unloaded library not ours)" if unloaded else "") + f" ({path})", flush=True)

    def _run(self, name, command, env, attempt=1, timeout=RUN_TIMEOUT):
        """(the finished process, whether it hung and was stopped)."""
        log = self.logs / f"{name}-{attempt}.log"
        proc = subprocess.Popen(command, env=env, cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, errors="replace", start_new_session=True)
        hung = False
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            hung = True
            save_every_thread_stack(proc.pid, self.logs / f"{name}-{attempt}.threads.txt")
            proc.send_signal(signal.SIGABRT)  # the crash report prints the main thread's frames
            try:
                stdout, stderr = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                stdout, stderr = proc.communicate()
        log.write_text(f"$ {' '.join(command)}\nexit: {describe_exit(proc.returncode)}"
                       + (f" (stopped after {timeout} s)" if hung else "")
                       + f"\n--- stdout\n{stdout}\n--- stderr\n{stderr}")
        return subprocess.CompletedProcess(command, proc.returncode, stdout, stderr), hung


def save_every_thread_stack(pid, path):
    """Writes every thread's stack of a hung process to path (with gdb, when installed): the crash
    report that follows shows the main thread's alone."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return
    try:
        dump = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                               "-ex", "thread apply all bt"], capture_output=True, text=True, errors="replace",
                              timeout=120)
        path.write_text(dump.stdout + dump.stderr)
    except (subprocess.TimeoutExpired, OSError) as e:
        path.write_text(f"no stacks: {e}\n")


def threads_in_plugin(stacks_file, plugins_dir):
    """The headers of the threads whose stack, in a file of save_every_thread_stack, passes through the
    plug-in's libraries."""
    if not stacks_file.is_file():
        return []
    found = []
    for block in re.split(r"(?m)^(?=Thread \d+ )", stacks_file.read_text(errors="replace")):
        if block.startswith("Thread ") and str(plugins_dir) in block:
            found.append(block.splitlines()[0])
    return found


# Where glibc lands when its allocator finds its own bookkeeping overwritten.
HEAP_CHECK_FUNCTIONS = ("malloc", "free", "realloc", "calloc", "__libc_malloc", "__libc_free", "__libc_realloc",
                        "__libc_calloc", "cfree", "malloc_printerr", "__libc_message", "_Znwm", "_Znam", "_ZdlPv",
                        "_ZdaPv", "_ZdlPvm")


def heap_check_abort(frames, plugins_dir):
    """True when the frames above the plug-in's first one are only the C and C++ runtime's allocator:
    the heap was found broken during the plug-in's call, which says nothing about who broke it. Ardour
    breaks its heap on its own (see ATTEMPTS), so that alone does not make the crash ours."""
    runtime = ("libc.so", "libstdc++.so", "libgcc_s.so", Path(frames[0][1]).name if frames else "")
    for _, path, *rest in frames:
        if str(plugins_dir) in path:
            return False
        if not any(Path(path).name.startswith(r) for r in runtime if r):
            return False
        symbol = rest[0].split("+")[0] if rest else "?"
        if symbol in HEAP_CHECK_FUNCTIONS:
            return True
    return False


def waiting_for_export(frames):
    """True when a hung main thread sits in Ardour's own export loop, waiting for its export to end.
    Ardour 7.3 stalls there now and then (seen in the sanitizer runs too); the step is tried again like
    a crash in Ardour, and a step that hangs there in every try still fails."""
    return any(len(f) > 2 and "SimpleExport10run_export" in f[2] for f in frames)


def describe_frames(frames, plugins_dir):
    """The crashing thread's frames from the plug-in's first one on (from the top when none is the
    plug-in's); in the plug-in's own binary (built with its symbol table) names of unexported
    functions come from addr2line, where that is installed. The bundled ONNX Runtime is stripped: its
    frames stay as offsets."""
    first = next((i for i, f in enumerate(frames) if len(f) >= 2 and str(plugins_dir) in f[1]), 0)
    described = []
    for number, path, *rest in frames[max(first - 1, 0):first + 12]:
        where = rest[0] if rest else "?"
        if where.startswith("?+") and Path(path).name == PLUGIN_BINARY and str(plugins_dir) in path \
                and shutil.which("addr2line"):
            lookup = subprocess.run(["addr2line", "-f", "-C", "-e", path, where[2:]], capture_output=True, text=True)
            if lookup.returncode == 0 and lookup.stdout.strip():
                where = lookup.stdout.splitlines()[0]
        described.append(f"#{number} {Path(path).name} {where}")
    return described


def crash_signal(returncode):
    if returncode < 0:
        return -returncode
    if returncode > 128 and returncode - 128 in (signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE,
                                                 signal.SIGABRT):
        return returncode - 128
    return None


def describe_exit(returncode):
    signum = crash_signal(returncode)
    if signum is not None:
        return f"signal {signal.Signals(signum).name}"
    return f"exit code {returncode}"


def last_error(output):
    lines = [line for line in output.splitlines() if "Error" in line or "error" in line]
    return lines[-1].strip() if lines else "no error message"


@functools.lru_cache(maxsize=None)
def executable_segments(library):
    """[(start, end, file offset)] of a library's executable segments, start and end as offsets from
    where it is loaded."""
    found = []
    listing = subprocess.run(["readelf", "-lW", library], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD" and "E" in fields[6:-1]:
            start = int(fields[2], 16)
            found.append((start, start + int(fields[5], 16), int(fields[1], 16)))
    return tuple(found)


@functools.lru_cache(maxsize=None)
def library_bytes(library):
    return Path(library).read_bytes()


def follows_call(library, offset):
    """Whether a caller's frame at `offset` in `library` lies in its code on an x86-64 call
    instruction, as a true one does: the sanitizer shows a return address less one, and the
    instruction before a return address is a direct call (E8 and four bytes) or an indirect one (FF
    with ModRM's reg field 2, two to seven bytes long with its operand)."""
    returns_to = offset + 1
    if not Path(library).is_file():
        return False
    for start, end, file_offset in executable_segments(library):
        if not start + 7 <= returns_to <= end:
            continue
        code = library_bytes(library)
        at = file_offset + returns_to - start
        if code[at - 5] == 0xE8:
            return True
        return any(code[at - n] == 0xFF and (code[at - n + 1] >> 3) & 7 == 2 for n in range(2, 8))
    return False


def leak_records(report):
    """The leaks of a LeakSanitizer report, each with its allocation stack."""
    return [part.strip() for part in re.split(r"(?m)^(?=(?:Direct|Indirect) leak of )", report)
            if re.match(r"(?:Direct|Indirect) leak of ", part)]


def parse_reports(output):
    reports = {}
    for line in output.splitlines():
        if line.startswith("MARLUNE ") and "=" in line:
            key, value = line[len("MARLUNE "):].split("=", 1)
            reports[key.strip()] = value.strip()
    return reports


def patch_session_with_file(session_file, audio_file, frames, rate, track="Mix"):
    """Places audio_file (stereo) at the start of the track 'Mix': two sources reading its channels in
    place, a whole-file region and a copy of it in the track's playlist. ardour7-lua has no import
    call; this is what the session file holds after importing without copying, fades switched off so
    the region plays every sample unchanged."""
    tree = ET.parse(session_file)
    root = tree.getroot()
    counter = int(root.get("id-counter"))
    ids = [str(counter + i) for i in range(1, 5)]
    root.set("id-counter", str(counter + 10))

    route = next(r for r in root.iter("Route") if r.get("name") == track)
    playlist = next(p for p in root.iter("Playlist") if p.get("id") == route.get("audio-playlist"))

    sources = root.find("Sources")
    for channel, sid in enumerate(ids[:2]):
        ET.SubElement(sources, "Source", {
            "name": str(audio_file), "type": "audio", "flags": "", "id": sid, "natural-position": "a0",
            "captured-for": "", "channel": str(channel), "origin": "", "gain": "1"})

    # Ardour 7 keeps audio-time positions in superclock ticks ("a" prefix), 282240000 per second;
    # a length is "duration@position".
    superclock_per_second = 282240000
    length = f"a{frames * superclock_per_second // rate}@a0"

    def region(rid, whole_file):
        return {
            "name": audio_file.stem, "muted": "0", "opaque": "1", "locked": "0", "video-locked": "0",
            "automatic": "0", "whole-file": "1" if whole_file else "0", "import": "1", "external": "1",
            "sync-marked": "0", "left-of-split": "0", "right-of-split": "0", "hidden": "0", "position-locked": "0",
            "valid-transients": "0", "start": "a0", "length": length, "sync-position": "a0", "ancestral-start": "a0",
            "ancestral-length": "a0@a0", "stretch": "1", "shift": "1", "layering-index": "0", "tags": "",
            "contents": "0", "envelope-active": "0", "default-fade-in": "0", "default-fade-out": "0",
            "fade-in-active": "0", "fade-out-active": "0", "scale-amplitude": "1", "id": rid, "type": "audio",
            "first-edit": "nothing", "source-0": ids[0], "source-1": ids[1], "master-source-0": ids[0],
            "master-source-1": ids[1], "channels": "2"}

    ET.SubElement(root.find("Regions"), "Region", region(ids[2], True))
    ET.SubElement(playlist, "Region", region(ids[3], False))
    tree.write(session_file, encoding="UTF-8", xml_declaration=True)


# Ardour keeps a VST3 plug-in's state in the session (<chunk>, base64) in the layout of a VST3 preset
# file: "VST3", version, class id (32 hex digits), offset of the chunk list; the chunks; the list
# ("List", count, then id, offset and size of each chunk).
VST3_HEADER = struct.Struct("<4si32sq")
VST3_LIST_ENTRY = struct.Struct("<4sqq")


def read_vst3_state(blob):
    """(class id, [(chunk id, bytes), ...]) of a VST3 state."""
    magic, _, class_id, list_at = VST3_HEADER.unpack_from(blob)
    if magic != b"VST3" or blob[list_at:list_at + 4] != b"List":
        raise ValueError("not a VST3 state")
    count = struct.unpack_from("<i", blob, list_at + 4)[0]
    chunks = []
    for n in range(count):
        chunk_id, at, size = VST3_LIST_ENTRY.unpack_from(blob, list_at + 8 + n * VST3_LIST_ENTRY.size)
        chunks.append((chunk_id, blob[at:at + size]))
    return class_id, chunks


def write_vst3_state(class_id, chunks):
    body, entries = b"", b""
    for chunk_id, data in chunks:
        entries += VST3_LIST_ENTRY.pack(chunk_id, VST3_HEADER.size + len(body), len(data))
        body += data
    return (VST3_HEADER.pack(b"VST3", 1, class_id, VST3_HEADER.size + len(body)) + body
            + b"List" + struct.pack("<i", len(chunks)) + entries)


def split_component_state(component):
    """The plug-in's own state (<MarluneState .../>) from its component chunk, and what follows it. The
    chunk starts with that XML as JUCE's copyXmlToBinary writes it ("VC2!", the text's byte count, the
    text, a NUL); JUCE's VST3 wrapper appends data of its own (the bypass)."""
    magic, size = struct.unpack_from("<4sI", component)
    if magic != b"VC2!":
        raise ValueError("the plug-in's saved state does not start with its XML")
    return ET.fromstring(component[8:8 + size]), component[8 + size:]


def join_component_state(state, rest):
    text = ET.tostring(state, encoding="unicode").encode()
    return b"VC2!" + struct.pack("<I", len(text)) + text + rest


def saved_plugin_chunk(root, track="Mix"):
    route = next(r for r in root.iter("Route") if r.get("name") == track)
    processor = next(p for p in route.iter("Processor") if p.get("type") == "vst3")
    return processor.find("vst3/chunk")


def saved_plugin_state(session_file, track="Mix"):
    """The state XML of the VST3 plug-in saved in the session on the track."""
    _, chunks = read_vst3_state(base64.b64decode(saved_plugin_chunk(ET.parse(session_file).getroot(), track).text))
    return split_component_state(dict(chunks)[b"Comp"])[0]


def set_saved_plugin_state(session_file, track="Mix", **attributes):
    """Sets attributes of the VST3 plug-in's state saved in the session on the track: what the session
    holds after a user changed them in the plug-in's window and saved. Ardour 7.3 offers no other way
    to the plug-in's "Latency" (see session.lua, step "low")."""
    tree = ET.parse(session_file)
    chunk = saved_plugin_chunk(tree.getroot(), track)
    class_id, chunks = read_vst3_state(base64.b64decode(chunk.text))
    changed = []
    for chunk_id, data in chunks:
        if chunk_id == b"Comp":
            state, rest = split_component_state(data)
            state.attrib.update(attributes)
            data = join_component_state(state, rest)
        changed.append((chunk_id, data))
    chunk.text = base64.b64encode(write_vst3_state(class_id, changed)).decode()
    tree.write(session_file, encoding="UTF-8", xml_declaration=True)


def host_preset_deadlock(frames):
    """True when a hung main thread waits in Ardour's restartComponent, called back from inside its own
    load_preset (Ardour 7.3 holds the lock that restartComponent takes)."""
    symbols = " ".join(f[2] for f in frames if len(f) >= 3)
    return "restartComponent" in symbols and "load_preset" in symbols


# ---------------------------------------------------------------- the test ----------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bundle", required=True, type=Path, help="the VST3 bundle")
    parser.add_argument("--lv2-bundle", required=True, type=Path)
    parser.add_argument("--lv2-uri", required=True)
    parser.add_argument("--work-dir", required=True, type=Path)
    parser.add_argument("--fixture-bundle", type=Path,
                        help="the gain fixture's VST3 bundle; without it Ardour's own preset call is not tried")
    parser.add_argument("--crash-report", required=True, type=Path, help="the preloadable crash reporter")
    parser.add_argument("--sanitizer-runtime", type=Path,
                        help="preload this AddressSanitizer runtime (the bundles were built with it) and judge its "
                             "reports; see scripts/sanitize-in-ardour.sh")
    parser.add_argument("--sanitizer-preload-fix", type=Path,
                        help="the library preloaded after that runtime so that it starts in ardour7-lua "
                             "(tests/daw/asan_preload.c)")
    parser.add_argument("--sanitizer-suppressions", type=Path, help="LeakSanitizer suppressions for that run")
    parser.add_argument("--quick", action="store_true",
                        help="the steps of a user's session only (insert, render, bypass, remove, the latency and the "
                             "stem, save, reopen, both stems, six instances heard once, the LV2), for repeated runs")
    args = parser.parse_args()

    if shutil.which(LUA_TOOL) is None or not os.access(SCANNER, os.X_OK):
        print(f"SKIP: Ardour 7 is not installed ({LUA_TOOL} or {SCANNER} missing); "
              "scripts/install-ardour.sh installs it")
        return SKIP
    if not (args.bundle / "Contents").is_dir():
        print(f"FAIL: no VST3 bundle at {args.bundle}")
        return 1
    if not (args.lv2_bundle / "manifest.ttl").is_file():
        print(f"FAIL: no LV2 bundle at {args.lv2_bundle}")
        return 1

    work = args.work_dir.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    # Ardour sees copies, in one folder that is its VST3 and LV2 path: a rebuild during the run cannot
    # swap a binary under it, its scan cache names this path, and a crash in either is ours.
    plugins_dir = work / "plugins"
    bundle = plugins_dir / "Marlune.vst3"
    shutil.copytree(args.bundle, bundle, symlinks=True)
    shutil.copytree(args.lv2_bundle, plugins_dir / "Marlune.lv2", symlinks=True)
    vst3_bundles = [bundle]
    if args.fixture_bundle is not None:
        vst3_bundles.append(plugins_dir / args.fixture_bundle.name)
        shutil.copytree(args.fixture_bundle, vst3_bundles[-1], symlinks=True)

    sanitizer = None
    if args.sanitizer_runtime is not None:
        source_root = Path(__file__).resolve().parents[2]
        if args.sanitizer_preload_fix is None:
            parser.error("--sanitizer-runtime needs --sanitizer-preload-fix")
        sanitizer = Sanitizer(args.sanitizer_runtime, args.sanitizer_preload_fix.resolve(), args.sanitizer_suppressions,
                              [source_root, (source_root / ".deps").resolve()], plugins_dir)
    ardour = Ardour(work, plugins_dir, vst3_bundles, Path(__file__).resolve().parent / "session.lua",
                    args.crash_report.resolve(), sanitizer)
    session_dir = work / "session"
    export_dir = work / "exports"
    export_dir.mkdir()
    ardour.install_export_preset(export_dir)

    input_audio = make_test_song(RATE, SECONDS)
    input_file = work / "input.wav"
    write_wav_float(input_file, input_audio, RATE)

    failures = []

    def check(ok, message):
        print(("ok   " if ok else "FAIL ") + message, flush=True)
        if not ok:
            failures.append(message)
        return ok

    def finish():
        if sanitizer is not None:
            print(f"sanitizer: {len(sanitizer.foreign)} report(s) without our code on the stack"
                  + "".join(f"\n  {path} ({whose}): {report.splitlines()[0]}" for path, whose, report in sanitizer.foreign))
            totals = {}
            for _, counts in sanitizer.foreign_leaks:
                for whose, n in counts.items():
                    totals[whose] = totals.get(whose, 0) + n
            print(f"leaks: in {len(sanitizer.foreign_leaks)} process(es), none allocated by our code: "
                  + (", ".join(f"{n} in {whose}" for whose, n in sorted(totals.items())) or "none"))
        if failures:
            print(f"\n{len(failures)} check(s) failed; logs, session and renders in {work}")
            return 1
        print(f"\nall checks passed; logs, session and renders in {work}")
        return 0

    reports = {}

    def step(name, session=session_dir, latency=STANDARD_LATENCY, ardour_crashes_skip=False, timeout=RUN_TIMEOUT):
        try:
            result = ardour.step(name, session, export_dir, latency, timeout)
        except ArdourCrashedEveryTry as e:
            # Ardour 7.3 tears its export graph down over a corrupted heap often with four channels;
            # a step that only ever crashed there says nothing about the plug-in, so it is skipped.
            if ardour_crashes_skip:
                print(f"SKIP {e}", flush=True)
                return False
            check(False, str(e))
            return False
        except Failure as e:
            check(False, str(e))
            return False
        reports.update({f"{name}.{k}": v for k, v in result.items()})
        waited = result.get("latency_wait_ms")
        print(f"     {name}: done" + (f", waited {waited} ms for Ardour to take up the latency" if waited else "")
              + "".join(f", export {v} s" for k, v in result.items() if k.startswith("export_seconds_")), flush=True)
        return True

    def check_latency(name, expected, what):
        latency = reports.get(f"{name}.plugin_latency")
        preroll = reports.get(f"{name}.session_latency_preroll")
        check(latency == str(expected) and preroll == latency,
              f"{what}: plug-in {latency}, session pre-roll {preroll} samples (expected {expected})")

    def branch(name, source=session_dir):
        """A copy of the main session as saved so far (or of `source`), for steps that change it in their
        own way."""
        copy = work / f"session-{name}"
        shutil.copytree(source, copy)
        return copy

    try:
        ardour.scan()
    except Failure as e:
        check(False, str(e))
        return finish()
    if not step("create"):
        return finish()
    patch_session_with_file(session_dir / f"{SESSION_NAME}.ardour", input_file, LENGTH, RATE)
    # The file on its track and no plug-in: where new instances go.
    no_plugin_session = branch("no-plugin")

    def check_fixture_preset():
        """The gain fixture, built from our JUCE without our processor, through the same preset calls:
        a hang here is the host's lock against JUCE's VST3 client, not our processor."""
        if args.fixture_bundle is None:
            print("SKIP the gain fixture's preset: no fixture bundle given", flush=True)
            return
        try:
            result = ardour.step("fixture-preset", branch("fixture", no_plugin_session), export_dir,
                                 STANDARD_LATENCY, timeout=PRESET_TIMEOUT)
        except (Hung, Failure) as e:
            deadlock = isinstance(e, Hung) and host_preset_deadlock(e.frames)
            check(False, ("loading a JUCE plug-in's preset deadlocks: JUCE's setComponentState calls the "
                          "host's restartComponent inside Ardour's load_preset, which holds the lock it takes "
                          "(scripts/patch-juce.sh defers that call)\n  " if deadlock else "") + str(e))
            return
        check(result.get("fixture_gain") == "0.250000",
              f"the gain fixture's preset restores its gain: {result.get('fixture_gain')} (saved 0.25)")

    if not args.quick:
        check_fixture_preset()
    # Exported as soon as Ardour's own latency update after the insert is through; saves nothing.
    if not args.quick and step("insert-early"):
        print(f"     insert-early: session pre-roll {reports.get('insert-early.session_latency_preroll_at_insert')} "
              f"at the insert, {reports.get('insert-early.session_latency_preroll')} after Ardour's update "
              f"({reports.get('insert-early.compensation_wait_ms')} ms)")
        check(reports.get("insert-early.plugin_latency") == str(STANDARD_LATENCY),
              f"at the insert, the plug-in already reports its latency: "
              f"{reports.get('insert-early.plugin_latency')} samples (expected {STANDARD_LATENCY})")
    if not step("insert"):
        return finish()
    print(f"     plug-in: {reports.get('insert.plugin')}; 'Stem' parameter {reports.get('insert.stem_parameter')}")
    check_latency("insert", STANDARD_LATENCY, "Ardour compensates the plug-in's latency")

    step("bypass")
    if not args.quick:
        step("again")
    removed = branch("remove")
    if step("remove", removed):
        routes = [r for r in ET.parse(removed / f"{SESSION_NAME}.ardour").getroot().iter("Route") if r.get("name") == "Mix"]
        left = [p for r in routes for p in r.iter("Processor") if p.get("type") == "vst3"]
        check(reports.get("remove.plugin_after_remove") == "none" and not left,
              f"the plug-in is off the track after removing it: {reports.get('remove.plugin_after_remove')}, "
              f"{len(left)} left in the saved session")

    # From the session saved with the plug-in as inserted (Vocals, Standard latency).
    low_session = branch("low")
    set_saved_plugin_state(low_session / f"{SESSION_NAME}.ardour", latency="low")
    if step("low", low_session, LOW_LATENCY):
        check_latency("low", LOW_LATENCY, "Ardour takes up the latency 'Low' from the restored state")
        state = saved_plugin_state(low_session / f"{SESSION_NAME}.ardour")
        check(state.get("latency") == "low" and state.get("stem") == "vocals",
              f"the session Ardour saved holds the plug-in's state with latency '{state.get('latency')}', "
              f"stem '{state.get('stem')}'")
        if step("low-reopen", low_session, LOW_LATENCY):
            check_latency("low-reopen", LOW_LATENCY, "after save and reopen the latency is still 'Low'")

    live_session = branch("live")
    set_saved_plugin_state(live_session / f"{SESSION_NAME}.ardour", latency="live")
    if step("live", live_session, LIVE_LATENCY):
        check_latency("live", LIVE_LATENCY, "Ardour takes up the latency 'Live' from the restored state")

    # A user preset with Instrumental and Low, saved from the session saved with those settings and
    # loaded into a new instance.
    preset_session = branch("preset")
    set_saved_plugin_state(preset_session / f"{SESSION_NAME}.ardour", latency="low")
    if not args.quick and step("preset-save", preset_session, LOW_LATENCY):
        preset_file = Path(ardour.env["HOME"]) / PRESET_FOLDER / f"{PRESET_NAME}.vstpreset"
        if check(preset_file.is_file(), f"Ardour saved the preset as {preset_file}"):
            _, chunks = read_vst3_state(preset_file.read_bytes())
            state = split_component_state(dict(chunks)[b"Comp"])[0]
            check(state.get("latency") == "low" and state.get("stem") == "instrumental",
                  f"the preset holds latency '{state.get('latency')}', stem '{state.get('stem')}'")
            # Into a new instance on the session without a plug-in.
            name, loaded = "preset-load", branch("preset-load", no_plugin_session)
            if step(name, loaded, LOW_LATENCY, timeout=PRESET_TIMEOUT):
                check_latency(name, LOW_LATENCY, "the instance takes up the latency 'Low' from the preset")
                shown = reports.get(f"{name}.stem_after_preset", "value=nan")
                wanted = float(reports.get(f"{name}.stem_instrumental_value", "nan"))
                check(abs(float(shown.split("value=")[1]) - wanted) < 1e-6, f"with the preset 'Stem' is {shown}")
                state = saved_plugin_state(loaded / f"{SESSION_NAME}.ardour")
                check(state.get("latency") == "low" and state.get("stem") == "instrumental",
                      f"the session saved with the preset holds latency '{state.get('latency')}', "
                      f"stem '{state.get('stem')}'")

    if step("both", branch("both"), ardour_crashes_skip=True):
        outputs = [reports.get(f"both.insert_output_{n}", "") for n in range(1, 5)]
        check(reports.get("both.insert_outputs") == "4" and reports.get("both.track_outputs") == "4"
              and all(o.startswith("Chosen stem") for o in outputs[:2])
              and all(o.startswith("Other stem") for o in outputs[2:]),
              f"with pin connections for four outputs Ardour runs the insert with "
              f"{reports.get('both.insert_outputs')} outputs ({', '.join(outputs)}) and gives the track "
              f"{reports.get('both.track_outputs')}")
        check_latency("both", STANDARD_LATENCY, "with both stems Ardour still compensates the latency")

    has_stem = reports.get("insert.stem_parameter") == "found"
    check(has_stem, "the plug-in has a host parameter named 'Stem'")
    if has_stem:
        check(reports.get("insert.stem_default") == "0.000000",
              f"'Stem' starts at Vocals (normalised 0): {reports.get('insert.stem_default')}")
        if step("instrumental"):
            step("reopen")

    # Six instances in one session; one track at a time reaches the master bus.
    six_session = work / "session-six"
    if step("six-create", six_session):
        six_file = six_session / f"{SESSION_NAME}.ardour"
        for n, (latency, _) in enumerate(SIX, start=1):
            patch_session_with_file(six_file, input_file, LENGTH, RATE, track=f"Six {n}")
            set_saved_plugin_state(six_file, track=f"Six {n}", latency=latency)
        latencies = [str(LOW_LATENCY if latency == "low" else STANDARD_LATENCY) for latency, _ in SIX]
        ardour.env["MARLUNE_DAW_LATENCIES"] = ",".join(latencies)
        for n in SIX_HEARD[:1] if args.quick else SIX_HEARD:
            if step(f"six-{n}", six_session):
                check(reports.get(f"six-{n}.plugin_latencies") == ",".join(latencies)
                      and reports.get(f"six-{n}.session_latency_preroll") == str(STANDARD_LATENCY),
                      f"six instances, track {n} heard: plug-in latencies {reports.get(f'six-{n}.plugin_latencies')}, "
                      f"session pre-roll {reports.get(f'six-{n}.session_latency_preroll')} "
                      f"(expected {','.join(latencies)}, {STANDARD_LATENCY})")

    # The LV2, in a session of its own.
    lv2_session_dir = work / "session-lv2"
    ardour.env["MARLUNE_DAW_LV2_URI"] = args.lv2_uri
    if step("create-lv2", lv2_session_dir):
        patch_session_with_file(lv2_session_dir / f"{SESSION_NAME}.ardour", input_file, LENGTH, RATE)
        if step("insert-lv2", lv2_session_dir):
            print(f"     LV2 plug-in: {reports.get('insert-lv2.plugin')}")
            check_latency("insert-lv2", STANDARD_LATENCY, "LV2: Ardour compensates the plug-in's latency")

    renders = {}
    for label, channels in RENDERS.items():
        path = export_dir / f"{label}.wav"
        if not path.exists():
            continue  # its step has already failed
        audio, rate = read_wav_float(path)
        expected = (LENGTH, channels)
        check(rate == RATE and audio.shape == expected,
              f"{label}: {audio.shape[0]} frames x {audio.shape[1]} channels at {rate} Hz "
              f"(expected {expected[0]} x {expected[1]} at {RATE} Hz)")
        if rate == RATE and audio.shape == expected:
            renders[label] = audio
    if "both-stems" in renders:
        # Master channels 1/2 carry the plug-in's main output, 3/4 its second one.
        renders["both-chosen"] = renders["both-stems"][:, :2]
        renders["both-other"] = renders["both-stems"][:, 2:]

    # Alignment: the whole render and each 5 s section must peak at lag 0 against the input.
    for label in ("bypassed", "vocals-early", "vocals-1", "vocals-2", "instrumental", "lv2-vocals", "vocals-low",
                  "vocals-low-reopened", "vocals-live", "both-chosen", "both-other", "instrumental-low", "preset-instrumental-low",
                  *(f"six-{n}" for n in SIX_HEARD)):
        if label not in renders:
            continue
        level = energy_db(renders[label], input_audio)
        if level < MEASURABLE_DB:
            check(False, f"{label}: nearly silent ({level:.1f} dB re input), lag cannot be measured")
            continue
        lag = lag_samples(renders[label], input_audio, MAX_LAG)
        sections = section_lags(renders[label], input_audio)
        shown = ", ".join(f"{s:.0f}s:{'-' if v is None else v}" for s, v in sections)
        check(lag == 0 and all(v in (None, 0) for _, v in sections),
              f"{label}: lag {lag} samples against the input (sections {shown}; level {level:.1f} dB)")

    def compare(label, reference_label, what, exact):
        """Render `label` against render `reference_label`: bit-identical when `exact`, otherwise within
        SAME_SIGNAL_DB (relative to the input); the message says which held."""
        if label not in renders or reference_label not in renders:
            return
        identical, error, detail = difference(renders[label], renders[reference_label], input_audio)
        ok = identical or (not exact and error <= SAME_SIGNAL_DB)
        check(ok, f"{what}: {detail} (" + ("bit-identical required" if exact else f"limit {SAME_SIGNAL_DB} dB") + ")")

    if "bypassed" in renders:
        err = energy_db(renders["bypassed"] - input_audio, input_audio)
        check(err <= SAME_SIGNAL_DB, f"bypassed: equals the input, error {err:.1f} dB (limit {SAME_SIGNAL_DB} dB)")

    compare("vocals-2", "vocals-1", "the Vocals render right after inserting and the one after reopening", exact=True)
    compare("vocals-early", "vocals-1", "the export started without waiting for the plug-in equals the Vocals "
            "render", exact=False)
    compare("vocals-low", "vocals-1", "with latency 'Low' the render equals the Standard Vocals render", exact=True)
    compare("vocals-low-reopened", "vocals-1", "the reopened 'Low' session renders the Standard Vocals render",
            exact=True)

    if "vocals-live" in renders and "vocals-1" in renders:
        # Live's network sees a shorter segment, so its stems differ a little from Standard's; they
        # must still be far closer to Standard's vocals than the unseparated input is.
        live_sdr = -energy_db(renders["vocals-live"] - renders["vocals-1"], renders["vocals-1"])
        input_sdr = -energy_db(input_audio - renders["vocals-1"], renders["vocals-1"])
        print(f"     vocals-live: SDR {live_sdr:.1f} dB against the Standard Vocals render "
              f"(the unseparated input: {input_sdr:.1f} dB)")
        check(live_sdr > input_sdr + 6.0, f"the 'Live' render is the vocals: SDR {live_sdr:.1f} dB against the "
                                          f"Standard Vocals render, the input {input_sdr:.1f} dB")

    if "vocals-1" in renders and "instrumental" in renders:
        err = energy_db(renders["vocals-1"] + renders["instrumental"] - input_audio, input_audio)
        check(err <= SAME_SIGNAL_DB,
              f"Vocals + Instrumental equals the input: error {err:.1f} dB (limit {SAME_SIGNAL_DB} dB)")
        apart = energy_db(renders["vocals-1"] - renders["instrumental"], input_audio)
        check(apart > SAME_SIGNAL_DB, f"the Instrumental render differs from the Vocals one ({apart:.1f} dB re input)")

    compare("instrumental-low", "instrumental", "with latency 'Low' the Instrumental render equals the Standard one",
            exact=True)
    compare("preset-instrumental-low", "instrumental-low", "a new instance with the preset (Instrumental, Low) renders "
            "the session saved with those settings", exact=True)

    for n in SIX_HEARD:
        latency, stem = SIX[n - 1]
        compare(f"six-{n}", "vocals-1" if stem == "vocals" else "instrumental",
                f"six instances: track {n} ({stem}, latency {latency}) renders as its instance does alone", exact=True)

    compare("both-chosen", "vocals-1", "both stems: the first pair equals the Vocals render", exact=False)
    compare("both-other", "instrumental", "both stems: the second pair equals the Instrumental render", exact=False)
    if "both-chosen" in renders:
        err = energy_db(renders["both-chosen"] + renders["both-other"] - input_audio, input_audio)
        check(err <= SAME_SIGNAL_DB, f"both stems from one instance add up to the input: error {err:.1f} dB "
                                     f"(limit {SAME_SIGNAL_DB} dB)")

    compare("lv2-vocals", "vocals-1", "the LV2's render equals the VST3's Vocals render", exact=False)

    if "reopen.stem_after_reopen" in reports:
        shown = reports["reopen.stem_after_reopen"]
        value = float(shown.split("value=")[1])
        wanted = float(reports["reopen.stem_instrumental_value"])
        check(abs(value - wanted) < 1e-6, f"after save and reopen 'Stem' is {shown} (Instrumental = {wanted})")
    if "reopened" in renders and "instrumental" in renders:
        err_i = energy_db(renders["reopened"] - renders["instrumental"], input_audio)
        err_v = energy_db(renders["reopened"] - renders["vocals-1"], input_audio) if "vocals-1" in renders else np.nan
        check(err_i <= SAME_SIGNAL_DB, f"the reopened session renders the Instrumental stem: {err_i:.1f} dB from the "
                                       f"Instrumental render, {err_v:.1f} dB from the Vocals render")

    return finish()


if __name__ == "__main__":
    sys.exit(main())
