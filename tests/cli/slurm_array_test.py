#!/usr/bin/env python3
"""The Slurm recipe on a real Slurm: scripts/slurm/separate-library.sbatch as an array job.

Starts a private single-node cluster on this machine (munged, slurmctld and slurmd from Debian's
slurm-wlm and munge, one slurm.conf through SLURM_CONF, the node on 127.0.0.1, free ports, no
accounting, proctrack/linuxproc, task/none), with every daemon file in a temporary folder, and:

1. submits the array over a folder of nine short generated songs: the union of the shards' stems
   equals one single-process run byte for byte, and the shards' reports list every song once;
2. submits it again into a fresh folder, kills (SIGKILL, as a dying node would) one task after it
   finished one song and while it writes the next, and submits once more: the rerun finishes the
   rest, the stems finished before the kill keep their inode and modification time, and the union
   again equals the single-process run.

The daemons it started are stopped by their process ids. Exits 77 (skipped) where Slurm or munge
is not installed or the test does not run as root (slurmd must start jobs as their user).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
SONGS = ["album one/01 intro", "album one/02 verse", "album one/03 chorus", "album two/01 a",
         "album two/02 b", "album two/03 c", "single", "demo/take 1", "demo/take 2"]
SHARDS = 3


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def log(message):
    print(message, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what)


class Cluster:
    """munged, slurmctld and slurmd of our own, in the foreground of processes this test started."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []  # (name, Popen)
        self.env = dict(os.environ, SLURM_CONF=str(folder / "slurm.conf"))

    def start(self):
        f = self.folder
        for sub in ("state", "spool"):
            (f / sub).mkdir()
        subprocess.run(["mungekey", "--create", "--keyfile", str(f / "munge.key")], check=True)
        os.chmod(f / "munge.key", 0o400)
        socket_path = f / "munge.socket"
        self.spawn("munged", ["munged", "--foreground", "--force", "--key-file", str(f / "munge.key"),
                              "--socket", str(socket_path), "--pid-file", str(f / "munged.pid"),
                              "--log-file", str(f / "munged.log"), "--seed-file", str(f / "munged.seed")])
        wait_until(socket_path.exists, 20, "munged's socket")
        host = socket.gethostname().split(".")[0]
        (f / "slurm.conf").write_text(f"""ClusterName=marlunetest
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={socket_path}
CredType=cred/munge
StateSaveLocation={f / "state"}
SlurmdSpoolDir={f / "spool"}
SlurmctldPidFile={f / "slurmctld.pid"}
SlurmdPidFile={f / "slurmd.pid"}
SlurmctldLogFile={f / "slurmctld.log"}
SlurmdLogFile={f / "slurmd.log"}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
MailProg=/bin/true
NodeName=marlunenode NodeAddr=127.0.0.1 CPUs={min(os.cpu_count() or 1, 2)} State=UNKNOWN
PartitionName=test Nodes=marlunenode Default=YES MaxTime=INFINITE State=UP
""")
        self.spawn("slurmctld", ["slurmctld", "-D", "-i"])
        self.spawn("slurmd", ["slurmd", "-D", "-N", "marlunenode"])
        wait_until(self.node_idle, 60, "the node to come up idle (see " + str(f) + ")")

    def spawn(self, name, argv):
        out = open(self.folder / (name + ".out"), "w")
        self.daemons.append((name, subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=self.env)))

    def node_idle(self):
        for name, process in self.daemons:
            if process.poll() is not None:
                fail(f"{name} exited with {process.returncode}: {(self.folder / (name + '.out')).read_text()}")
        result = self.run(["sinfo", "-h", "-o", "%T"], check=False)
        return result.returncode == 0 and result.stdout.strip() == "idle"

    def run(self, argv, check=True):
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True)
        if check and result.returncode != 0:
            fail(f"{' '.join(argv)} exited with {result.returncode}: {result.stderr}")
        return result

    def wait_for_job(self, job):
        """Until no task of the job is queued or running: sbatch --wait can return when a task fails."""
        wait_until(lambda: self.run(["squeue", "-h", "-j", job], check=False).stdout.strip() == "", 1200,
                   "job " + job + " to end")

    def stop(self):
        self.run(["scancel", "--user", "root"], check=False)
        for name, process in reversed(self.daemons):
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Library:
    def __init__(self, work, cli, demo_mix, sbatch, cluster):
        self.work = work
        self.cli = cli
        self.sbatch = sbatch
        self.cluster = cluster
        self.songs = work / "library"
        for i, song in enumerate(SONGS):
            path = self.songs / (song + ".wav")
            path.parent.mkdir(parents=True, exist_ok=True)
            # Long enough that a task can be caught in the middle of its second song.
            subprocess.run([demo_mix, str(path), "--seconds", str(8 + i % 3)], check=True,
                           stdout=subprocess.DEVNULL)
        self.inputs = {str(self.songs / (song + ".wav")) for song in SONGS}

    def submit(self, output, wait=True):
        argv = ["sbatch", "--parsable", f"--array=0-{SHARDS - 1}", f"--output={self.work}/log-%A_%a.txt"]
        argv += ["--wait"] if wait else []
        argv += [str(self.sbatch), str(self.songs), str(output)]
        env = dict(self.cluster.env, MARLUNE_SEPARATE=self.cli)
        if wait:
            result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=1200)
            if result.returncode == 0:
                self.cluster.wait_for_job(result.stdout.strip().split(";")[0])
            return result
        return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def task_process(cli, shard, output):
    """Process id of the marlune-separate running this shard into output."""
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        if argv[0] == cli and shard in argv and str(output) in argv:
            return int(entry.name)
    fail(f"no process runs shard {shard}")


def size_of(path):
    """0 for a file that is gone (a temporary file renamed into place meanwhile)."""
    try:
        return path.stat().st_size
    except OSError:
        return 0


def stems(folder):
    """Final stem files below folder: relative path -> bytes."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*.wav") if not p.name.startswith(".")}


def report_lines(folder, job):
    lines = []
    for path in sorted((folder / "reports").glob(f"*.job-{job}.jsonl")):
        text = path.read_text()
        if text and not text.endswith("\n"):
            fail(f"{path} ends in a partial line")
        lines += [json.loads(line) for line in text.splitlines()]
    return lines


def check_union(library, output, reference, what):
    got = stems(output)
    if set(got) != set(reference):
        fail(f"{what}: stems {sorted(set(got) ^ set(reference))} differ between the array and one process")
    different = [name for name in got if got[name] != reference[name]]
    if different:
        fail(f"{what}: these stems are not byte for byte the single-process run's: {different}")


def check_report(lines, library, what, allowed):
    paths = [line["path"] for line in lines]
    if sorted(paths) != sorted(library.inputs):
        fail(f"{what}: the reports list {sorted(paths)}, not every song once")
    for line in lines:
        if line["outcome"] not in allowed or len(line["outputs"]) != 2:
            fail(f"{what}: unexpected report line {line}")


def first_run(library, reference):
    output = library.work / "array"
    result = library.submit(output)
    if result.returncode != 0:
        fail(f"the array job failed ({result.returncode}): {result.stderr}")
    job = result.stdout.strip().split(";")[0]
    check_union(library, output, reference, "one array run")
    lines = report_lines(output, job)
    check_report(lines, library, "one array run", {"separated"})
    for line in lines:
        if not line["audio_seconds"] >= 8.0 or not line["wall_seconds"] > 0.0:
            fail(f"report line without its times: {line}")
    shards = {}
    for path in sorted((output / "reports").glob(f"*.job-{job}.jsonl")):
        shards[path.name.split(".")[0]] = [json.loads(line)["path"] for line in path.read_text().splitlines()]
    log(f"one array run: {len(lines)} songs over shards {[len(s) for s in shards.values()]}, equal to one process")
    return shards


def killed_and_resumed(library, reference, shards):
    output = library.work / "resumed"
    # The shard with the most songs: it has a second song to be caught in.
    shard_name, songs = max(shards.items(), key=lambda item: len(item[1]))
    if len(songs) < 2:
        fail(f"no shard has two songs: {shards}")
    task = int(shard_name.split("-")[1]) - 1
    submission = library.submit(output, wait=False)
    job = None

    def caught_midway():
        nonlocal job
        reports = list((output / "reports").glob(f"{shard_name}.job-*.jsonl"))
        if not reports or reports[0].read_text().count("\n") < 1:
            return False
        job = reports[0].name.split("job-")[1].split(".")[0]
        done = {json.loads(line)["path"] for line in reports[0].read_text().splitlines()}
        if len(done) >= len(songs):
            fail("the task finished before it could be killed")
        # One of this task's songs is being written: its stem folder holds a temporary file with audio.
        for song in set(songs) - done:
            track = output / Path(song).relative_to(library.songs).with_suffix("")
            if any(size_of(p) > 0 for p in track.glob(".*.part-*")):
                return True
        return False

    wait_until(caught_midway, 600, f"task {task} to finish one song and start the next")
    # SIGKILL straight to the task's process (scancel would end it with SIGTERM first, which the CLI
    # answers by cleaning up): nothing of it gets to run after this, as when its node dies.
    os.kill(task_process(library.cli, f"{task + 1}/{SHARDS}", output), signal.SIGKILL)
    submission.communicate(timeout=1200)
    library.cluster.wait_for_job(job)
    log(f"killed task {task} of job {job} midway")

    killed_report = (output / "reports" / f"{shard_name}.job-{job}.jsonl").read_text()
    if not killed_report.endswith("\n"):
        fail("the killed task's report ends in a partial line")
    finished = {}
    for path in output.rglob("*.wav"):
        if not path.name.startswith("."):
            info = path.stat()
            finished[str(path.relative_to(output))] = (info.st_ino, info.st_mtime_ns)
    if len(finished) >= len(reference):
        fail("every stem was finished before the kill: nothing left to resume")
    leftovers = [p for p in output.rglob(".*.part-*")]
    if not leftovers:
        fail("the kill left no partial temporary file: it did not hit the task midway")

    time.sleep(1.1)  # a rewrite within the same clock tick could keep the modification time
    result = library.submit(output)
    if result.returncode != 0:
        fail(f"the resumed array job failed ({result.returncode}): {result.stderr}")
    rerun = result.stdout.strip().split(";")[0]
    check_union(library, output, reference, "killed and resumed")
    for name, identity in finished.items():
        info = (output / name).stat()
        if (info.st_ino, info.st_mtime_ns) != identity:
            fail(f"the rerun rewrote {name}, which was finished before the kill")
    lines = report_lines(output, rerun)
    check_report(lines, library, "the rerun", {"separated", "skipped"})
    for line in lines:
        complete = all(str(Path(p).relative_to(output)) in finished for p in line["outputs"])
        if (line["outcome"] == "skipped") != complete:
            fail(f"the rerun should skip exactly the songs finished before the kill: {line}")
    skipped = sum(line["outcome"] == "skipped" for line in lines)
    log(f"rerun: {skipped} songs skipped, {len(lines) - skipped} separated, {len(finished)} stems untouched")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--demo-mix", required=True)
    parser.add_argument("--sbatch", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    missing = [tool for tool in ("munged", "mungekey", "slurmctld", "slurmd", "sbatch") if not shutil.which(tool)]
    if missing:
        log(f"SKIP: {' '.join(missing)} not installed (scripts/install-slurm.sh)")
        return SKIP
    if os.geteuid() != 0:
        log("SKIP: a private slurmd starts jobs as their user, which needs root")
        return SKIP

    work = Path(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    daemons = Path(tempfile.mkdtemp(prefix="marlune-slurm-"))
    cluster = Cluster(daemons)
    try:
        cluster.start()
        library = Library(work, args.cli, args.demo_mix, args.sbatch, cluster)
        single = subprocess.run([args.cli, "-q", "-o", str(work / "single"), str(library.songs)],
                                capture_output=True, text=True)
        if single.returncode != 0:
            fail("the single-process run failed: " + single.stderr)
        reference = stems(work / "single")
        if len(reference) != 2 * len(SONGS):
            fail(f"the single-process run wrote {len(reference)} stems")
        shards = first_run(library, reference)
        killed_and_resumed(library, reference, shards)
    finally:
        cluster.stop()
        shutil.rmtree(daemons, ignore_errors=True)
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
