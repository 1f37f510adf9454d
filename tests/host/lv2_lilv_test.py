#!/usr/bin/python3
"""The built LV2 bundle in Debian's lilv tools (lilv-utils), the reference LV2 host library.

lv2info reads the bundle's manifest as every lilv-based host does: it has to list the plug-in under
its URI with its ports (stereo in, at least one stereo out, the event ports, the latency, free-wheeling
and enabled ports); the Stem parameter, which JUCE's LV2 client declares as an LV2 parameter rather
than a port, is read from the same Turtle files with serdi (the parser lilv is built on). lv2apply
then renders a generated song offline: as it comes (Vocals), with the Stem parameter set to
Instrumental, from the state saved by that instance, and with the plug-in disabled through its
lv2:enabled port (the host's bypass); our
VST3 test host renders the same file through the VST3 bundle with each stem. lv2apply does not
compensate latency, so the renders still hold the latency the plug-in reported: the first that many
samples are silent, the separated stem follows, and each stem has to equal the VST3's; the bypassed
render is the input delayed by the latency.

lv2apply runs one frame per call and passes no host features, and it only runs plug-ins whose ports
are all audio or control ports; JUCE's client needs urid:map, options and bounded block lengths and
has two event ports. lv2apply_host.c, preloaded into lv2apply, supplies that host side (see there).

Exits 77 (ctest's skip code) only when lilv-utils is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from audio_checks import energy_db, make_test_song, read_wav_float, write_wav_float  # noqa: E402

SKIP = 77
RATE = 44100
SECONDS = 8
LATENCY = (265216 * RATE) // 44100
VST3_BLOCK = 1024
SAME_SIGNAL_DB = -90.0
MEASURABLE_DB = -40.0
RUN_TIMEOUT = 900

LV2 = "http://lv2plug.in/ns/lv2core#"
RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
RDFS = "http://www.w3.org/2000/01/rdf-schema#"
PATCH = "http://lv2plug.in/ns/ext/patch#"


class Checks:
    def __init__(self):
        self.failures = []

    def __call__(self, ok, message):
        print(("ok   " if ok else "FAIL ") + message, flush=True)
        if not ok:
            self.failures.append(message)
        return ok


def run(command, env, what):
    proc = subprocess.run(command, env=env, capture_output=True, text=True, errors="replace", timeout=RUN_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"{what} failed (exit {proc.returncode}):\n{proc.stdout}{proc.stderr}")
    return proc


# ---------------------------------------------------------------- lv2info -----------------------

def parse_lv2info(text):
    """The plug-in's fields ("Name", "Has latency", ...) and its ports, each a dict of its fields;
    a field that lv2info continues over several lines becomes a list."""
    fields, ports, key = {}, [], None
    current = fields
    for line in text.splitlines():
        if re.match(r"^\tPort \d+:$", line):
            current, key = {"index": int(line.split()[1][:-1])}, None
            ports.append(current)
            continue
        match = re.match(r"^\t+([A-Z][A-Za-z ]*):\s*(.*)$", line)
        if match and not line.startswith("\t\t\t"):
            key = match.group(1).strip()
            current[key] = [match.group(2).strip()] if match.group(2).strip() else []
        elif key is not None and line.strip():
            current[key].append(line.strip())
    return fields, ports


def check_lv2info(check, text, uri):
    fields, ports = parse_lv2info(text)
    check(text.startswith(uri), f"lv2info lists the plug-in under {uri}")
    check(fields.get("Name") == ["Marlune"], f"name: {fields.get('Name')}")
    check(fields.get("Author") == ["Tarvex"], f"author: {fields.get('Author')}")
    # We publish no e-mail or homepage: none may be shown, least of all the bundle's own file address.
    contact = {key: fields.get(key) for key in ("Author Email", "Author Homepage")}
    check(not any(contact.values()), f"no author e-mail or homepage: {contact}")
    required = " ".join(fields.get("Required Features", []))
    check(all(f in required for f in ("urid#map", "options#options", "buf-size#boundedBlockLength")),
          f"required host features: {required}")
    check(any("X11UI" in line for line in fields.get("UIs", [])), "an X11 editor is declared")

    def of_type(port, *kinds):
        return all(any(t.endswith(k) for t in port.get("Type", [])) for k in kinds)

    inputs = [p for p in ports if of_type(p, "#AudioPort", "#InputPort")]
    outputs = [p for p in ports if of_type(p, "#AudioPort", "#OutputPort")]
    symbols = [p.get("Symbol") for p in inputs]
    check(symbols == [["audio_in_1"], ["audio_in_2"]], f"audio inputs: {symbols}")
    # The main output is the first two; a further output bus may follow.
    check(len(outputs) >= 2 and [p["Symbol"] for p in outputs[:2]] == [["audio_out_1"], ["audio_out_2"]],
          f"audio outputs start with the stereo main output: {[p['Symbol'] for p in outputs]}")
    events = [p["Symbol"] for p in ports if of_type(p, "#AtomPort")]
    check(events == [["in"], ["out"]], f"event ports for parameter messages: {events}")

    latency = re.match(r"yes, reported by port (\d+)", " ".join(fields.get("Has latency", [])))
    check(latency is not None, f"latency reported through a port: {fields.get('Has latency')}")
    if latency:
        port = next((p for p in ports if p["index"] == int(latency.group(1))), {})
        check(port.get("Symbol") == ["latency"] and of_type(port, "#ControlPort", "#OutputPort")
              and any(q.endswith("#reportsLatency") for q in port.get("Properties", [])),
              f"the latency port is a control output with lv2:reportsLatency: {port.get('Symbol')}, "
              f"{port.get('Type')}, {port.get('Properties')}")

    for symbol, designation, default in (("enabled", "enabled", "1.000000"), ("freeWheeling", "freeWheeling", "0.000000")):
        port = next((p for p in ports if p.get("Symbol") == [symbol]), {})
        check(of_type(port, "#ControlPort", "#InputPort") and port.get("Designation") == [LV2 + designation]
              and port.get("Default") == [default],
              f"'{symbol}' is a control input designated lv2:{designation}, default {default}: {port.get('Type')}, "
              f"{port.get('Designation')}, default {port.get('Default')}")


# ---------------------------------------------------------------- the Stem parameter -----------

def ntriples(path, serdi):
    """The triples of a Turtle file as (subject, predicate, object) strings; IRIs keep their <>,
    literals are reduced to their text."""
    proc = subprocess.run([serdi, "-i", "turtle", "-o", "ntriples", str(path), path.as_uri()],
                          capture_output=True, text=True, check=True)
    triples = []
    for line in proc.stdout.splitlines():
        match = re.match(r'^(\S+) (\S+) (?:"((?:[^"\\]|\\.)*)"\S*|(\S+)) \.$', line)
        if match:
            subject, predicate, literal, node = match.groups()
            triples.append((subject, predicate, literal if literal is not None else node))
    return triples


def check_stem_parameter(check, bundle, uri, serdi):
    triples = ntriples(bundle / "dsp.ttl", serdi)

    def objects(subject, predicate):
        return [o for s, p, o in triples if s == subject and p == f"<{predicate}>"]

    stems = [s for s, p, o in triples if p == f"<{RDFS}label>" and o == "Stem"
             and f"<{LV2}Parameter>" in objects(s, RDF + "type")]
    if not check(len(stems) == 1, f"one LV2 parameter labelled 'Stem' in dsp.ttl (found {stems})"):
        return None
    stem = stems[0]
    check(stem in objects(f"<{uri}>", PATCH + "writable"), f"the plug-in declares {stem} writable")
    check(f"<{LV2}enumeration>" in objects(stem, LV2 + "portProperty"), "'Stem' is an enumeration")
    check([float(v) for v in objects(stem, LV2 + "default")] == [0.0], "'Stem' defaults to 0 (Vocals)")
    points = {label: float(value) for point in objects(stem, LV2 + "scalePoint")
              for label in objects(point, RDFS + "label") for value in objects(point, RDF + "value")}
    check(points == {"Vocals": 0.0, "Instrumental": 1.0}, f"'Stem' has the two choices Vocals = 0 and "
                                                          f"Instrumental = 1: {points}")
    return stem.strip("<>")


# ---------------------------------------------------------------- renders ----------------------

def lv2apply(env, adapter, uri, source, target, controls, host=None):
    """Renders source through the plug-in with lv2apply, its control ports set to controls
    [(symbol, value)], and with what host asks of lv2apply_host.c (MARLUNE_LV2_* variables)."""
    command = ["lv2apply", "-i", str(source), "-o", str(target)]
    for symbol, value in controls:
        command += ["-c", symbol, str(value)]
    proc = run(command + [uri], dict(env, LD_PRELOAD=str(adapter), **(host or {})),
               f"lv2apply {' '.join(command[1:])} with {host or 'nothing more'}")
    reported = re.findall(r"^lv2apply-latency=(\d+)$", proc.stderr, re.MULTILINE)
    audio, rate = read_wav_float(target)
    return audio, rate, int(reported[-1]) if reported else None


def check_renders(check, env, args, work, stem_parameter):
    song = make_test_song(RATE, SECONDS)
    # lv2apply's output is as long as its input: silence after the song lets the whole stem out.
    source = np.concatenate([song, np.zeros((LATENCY, 2), np.float32)])
    source_file = work / "input.wav"
    write_wav_float(source_file, source, RATE)
    n = len(song)

    separated, rate, latency = lv2apply(env, args.host_adapter, args.uri, source_file, work / "lv2.wav",
                                        [("freeWheeling", 1)])
    check(latency == LATENCY, f"LV2 in lv2apply: latency port reads {latency} (expected {LATENCY})")
    check(rate == RATE and separated.shape[0] == len(source) and separated.shape[1] >= 2,
          f"LV2 render: {separated.shape} at {rate} Hz (input {source.shape} at {RATE} Hz)")
    separated = separated[:, :2]
    check(not np.any(separated[:LATENCY]), "LV2 render: silent for the reported latency")

    bypassed, _, _ = lv2apply(env, args.host_adapter, args.uri, source_file, work / "lv2-bypassed.wav",
                              [("freeWheeling", 1), ("enabled", 0)])
    bypassed = bypassed[:, :2]
    delayed = np.concatenate([np.zeros((LATENCY, 2), np.float32), source[:-LATENCY]])
    check(bypassed.shape == delayed.shape and np.array_equal(bypassed, delayed),
          "LV2 disabled through lv2:enabled: the input delayed by the latency, bit for bit")

    stems = {"Vocals": separated[LATENCY:LATENCY + n]}
    if stem_parameter is not None:
        # Set by a parameter message, then saved with the plug-in's state and restored into a new instance.
        state = work / "instrumental.state"
        instrumental, _, _ = lv2apply(env, args.host_adapter, args.uri, source_file, work / "lv2-instrumental.wav",
                                      [("freeWheeling", 1)], {"MARLUNE_LV2_SET": f"{stem_parameter}=1",
                                                              "MARLUNE_LV2_STATE_OUT": str(state)})
        stems["Instrumental"] = instrumental[LATENCY:LATENCY + n, :2]
        restored, _, _ = lv2apply(env, args.host_adapter, args.uri, source_file, work / "lv2-restored.wav",
                                  [("freeWheeling", 1)], {"MARLUNE_LV2_STATE_IN": str(state)})
        check(np.array_equal(restored, instrumental), "an instance given the state saved with Instrumental "
                                                      "renders the Instrumental stem, bit for bit")

    for choice, stem_lv2 in stems.items():
        target = work / f"vst3-{choice.lower()}.wav"
        proc = run([str(args.render_tool), str(args.vst3_bundle), str(source_file), str(target),
                    "--block", str(VST3_BLOCK), "--stem", choice], env, f"rendering {choice} through the VST3")
        vst3_latency = re.findall(r"^latency=(\d+)$", proc.stdout, re.MULTILINE)
        check(vst3_latency == [str(LATENCY)], f"VST3 in our host: latency {vst3_latency} (expected {LATENCY})")
        stem_vst3 = read_wav_float(target)[0][LATENCY:LATENCY + n, :2]
        level, away = energy_db(stem_lv2, song), energy_db(stem_lv2 - song, song)
        check(level > MEASURABLE_DB and away > SAME_SIGNAL_DB,
              f"{choice}: the LV2's stem is separated audio: {level:.1f} dB re input, {away:.1f} dB away from it")
        error = energy_db(stem_lv2 - stem_vst3, song)
        identical = stem_lv2.tobytes() == stem_vst3.tobytes()
        check(error <= SAME_SIGNAL_DB,
              f"{choice}: the LV2's stem (lv2apply, 1-frame blocks) equals the VST3's (our host, {VST3_BLOCK}-frame "
              f"blocks): error {error:.1f} dB re input (limit {SAME_SIGNAL_DB} dB), "
              + ("bit-identical" if identical else f"largest difference {np.max(np.abs(stem_lv2 - stem_vst3)):.3g}"))

    if "Instrumental" in stems:
        error = energy_db(stems["Vocals"] + stems["Instrumental"] - song, song)
        check(error <= SAME_SIGNAL_DB, f"the LV2's Vocals + Instrumental equals the input: error {error:.1f} dB")


# ---------------------------------------------------------------- the test ---------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lv2-bundle", required=True, type=Path)
    parser.add_argument("--vst3-bundle", required=True, type=Path)
    parser.add_argument("--uri", required=True)
    parser.add_argument("--render-tool", required=True, type=Path, help="marlune-plugin-render")
    parser.add_argument("--host-adapter", required=True, type=Path, help="lv2apply_host.c, built")
    parser.add_argument("--work-dir", required=True, type=Path)
    args = parser.parse_args()

    if shutil.which("lv2info") is None or shutil.which("lv2apply") is None:
        print("SKIP: lilv-utils (lv2info, lv2apply) is not installed; scripts/install-ardour.sh installs it")
        return SKIP
    serdi = shutil.which("serdi")
    if serdi is None:
        print("FAIL: serdi is not installed (scripts/install-ardour.sh installs it with lilv-utils)")
        return 1

    work = args.work_dir.resolve()
    shutil.rmtree(work, ignore_errors=True)
    (work / "home").mkdir(parents=True)
    # The tools see a copy, found through LV2_PATH only: a rebuild cannot swap it during the run,
    # and no other installed copy can stand in for it.
    bundle = work / "lv2" / args.lv2_bundle.name
    shutil.copytree(args.lv2_bundle, bundle, symlinks=True)
    env = dict(os.environ, LV2_PATH=str(bundle.parent), HOME=str(work / "home"))
    env.pop("LD_PRELOAD", None)

    check = Checks()
    try:
        info = run(["lv2info", args.uri], env, "lv2info")
        (work / "lv2info.txt").write_text(info.stdout)
        check_lv2info(check, info.stdout, args.uri)
        stem_parameter = check_stem_parameter(check, bundle, args.uri, serdi)
        check_renders(check, env, args, work, stem_parameter)
    except (RuntimeError, subprocess.SubprocessError, ValueError, OSError) as e:
        check(False, str(e))

    if check.failures:
        print(f"\n{len(check.failures)} check(s) failed; files in {work}")
        return 1
    print(f"\nall checks passed; files in {work}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
