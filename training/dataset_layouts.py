"""Data sets in their standard layouts, named on the command line as ``--dataset FORMAT:PATH``.

    musdb18:PATH    MUSDB18: PATH/train/*.stem.mp4 and PATH/test/*.stem.mp4, or one folder of
                    .stem.mp4 files (taken as training songs)
    musdb18hq:PATH  MUSDB18-HQ: PATH/train/<song>/{mixture,vocals,drums,bass,other}.wav and
                    PATH/test/<song>/..., or one folder of song folders
    stems:PATH      a folder with one folder per song, holding its stems as audio files

The stems rule (musdb18hq and stems): the files of a song's folder whose names start with
``vocals`` (case-insensitive) are summed into the voice, every other audio file into the
accompaniment; ``mixture.*`` is ignored (a mixture is always the sum of the two, so it matches its
stems exactly). Any sample rate and bit depth libsndfile or ffmpeg decodes, mono or stereo;
a mono stem among stereo ones sits in the centre. Stems of one song are cut to the shortest.

Splits: MUSDB18 and MUSDB18-HQ hold out the 14 songs of the standard validation list (all in
``train/``); ``test/`` is not trained on unless asked (``--musdb-test train``), so scores on it
stay comparable with published ones. A folder of stems holds out the songs named in that list if
it has any, otherwise the tenth of its songs (at least one) with the lowest CRC-32 of their names,
a choice that stays put as songs are added.

Each song is decoded once into ``<cache>/datasets/<format>-<folder>-<hash>/`` as 44.1 kHz float16
``.npy`` files (voice and accompaniment) plus a ``.json`` with what it was decoded from; a song
whose files change is decoded again. Training reads the files memory-mapped, one crop at a time,
so a data set larger than memory never has to fit in it. A file that cannot be used (not audio,
more than two channels, non-finite samples, empty) skips its song with a warning that names it;
a data set left without training or validation songs is an error.
"""
import hashlib
import json
import os
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import soundfile as sf

from . import decoding_cache
from .source_table import DATASET_FORMATS, cutoff

AUDIO_EXTENSIONS = (".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff",
                    ".aifc", ".m4a", ".aac", ".wma", ".wv", ".w64", ".caf")
MUSDB_SUBSETS = ("train", "test")
# Stems of one song that end further apart than this are worth a word: cutting them to the
# shortest drops audio.
LENGTH_MISMATCH_S = 1.0


class Unusable(Exception):
    """A file or song that cannot be trained on; the message names it."""


def warn(message):
    print(f"warning: {message}", file=sys.stderr, flush=True)


class StemFile:
    """A cached stem on disk. Each read maps the file and copies out only the slice asked for,
    so thousands of songs hold neither memory nor open files between reads."""

    def __init__(self, path, shape):
        self.path = path
        self.shape = tuple(shape)

    def __getitem__(self, index):
        return np.array(np.load(self.path, mmap_mode="r")[index])

    def __array__(self, dtype=None):
        x = np.load(self.path)
        return x if dtype is None else x.astype(dtype)


@dataclass
class SongFiles:
    """A song as found in a data set folder, before decoding."""
    name: str
    split: str
    relpath: str
    paths: list
    reader: str  # "musdb18" (NI stems MP4) or "stems"


@dataclass
class Song:
    name: str
    split: str
    cutoff_hz: float
    vocals: StemFile
    accompaniment: StemFile

    def item(self):
        return {"name": self.name, "vocals": self.vocals, "accompaniment": self.accompaniment,
                "cutoff_hz": self.cutoff_hz}


class Dataset:
    def __init__(self, fmt, root, songs):
        self.format = fmt
        self.root = root
        self.songs = songs

    @property
    def label(self):
        return f"{self.format}:{self.root}"

    def items(self, split):
        return [s.item() for s in self.songs if s.split == split]

    def minutes(self):
        return sum(s.accompaniment.shape[1] for s in self.songs) / decoding_cache.SAMPLE_RATE / 60


# ---------------------------------------------------------------- decoding --------------------------

def read_file(path):
    """(channels, samples) float32 at 44.1 kHz and the file's own sample rate. libsndfile first
    (WAV, FLAC, Ogg, Opus, MP3, AIFF at any bit depth), ffmpeg for what it cannot read."""
    try:
        x, rate = sf.read(path, dtype="float32", always_2d=True)
        x = x.T
    except Exception as first:  # libsndfile's errors are RuntimeErrors or its own classes
        try:
            x, rate = _ffmpeg_read(path)
        except (subprocess.CalledProcessError, ValueError, OSError):
            raise Unusable(f"{path}: not readable as audio ({first})") from None
    if x.shape[0] not in (1, 2):
        raise Unusable(f"{path}: {x.shape[0]} channels (only mono or stereo stems)")
    if x.shape[1] == 0:
        raise Unusable(f"{path}: no samples")
    if not np.isfinite(x).all():
        raise Unusable(f"{path}: holds non-finite samples")
    return decoding_cache.to_model_rate(x, rate).astype(np.float32), rate


def _ffmpeg_read(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=channels,sample_rate", "-of", "json", path],
                           check=True, capture_output=True, text=True).stdout
    streams = json.loads(probe).get("streams") or []
    if not streams:
        raise ValueError("no audio stream")
    channels, rate = int(streams[0]["channels"]), int(streams[0]["sample_rate"])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, channels).T.copy(), rate


class StemSum:
    """A running sum of stems, cut to the shortest so far and as wide as the widest (a mono stem
    among stereo ones sits in the centre); one decoded file at a time is held besides it."""

    def __init__(self):
        self.total = None

    def add(self, x):
        if self.total is None:
            self.total = x
            return
        n = min(self.total.shape[1], x.shape[1])
        self.total = self.total[:, :n] + x[:, :n]


def is_vocal_stem(filename):
    return filename.lower().startswith("vocals")


def is_mixture(filename):
    return os.path.splitext(filename)[0].lower() == "mixture"


def decode_stems(song):
    """(vocals, accompaniment, Nyquist frequency of the lowest rate) of a song folder by the stems rule."""
    voice, rest = StemSum(), StemSum()
    lengths, rates = [], []
    for path in song.paths:
        x, rate = read_file(path)
        (voice if is_vocal_stem(os.path.basename(path)) else rest).add(x)
        lengths.append(x.shape[1])
        rates.append(rate)
    if max(lengths) - min(lengths) > LENGTH_MISMATCH_S * decoding_cache.SAMPLE_RATE:
        warn(f"{song.relpath}: stems end {(max(lengths) - min(lengths)) / decoding_cache.SAMPLE_RATE:.1f} s apart;"
             " all are cut to the shortest")
    n = min(lengths)
    return voice.total[:, :n], rest.total[:, :n], min(rates) / 2


def decode_musdb_mp4(song):
    path = song.paths[0]
    try:
        item = decoding_cache.musdb_item(path)
    except subprocess.CalledProcessError as e:
        reason = e.stderr.decode(errors="replace").strip().splitlines()
        raise Unusable(f"{path}: ffmpeg cannot decode its four stem streams ({reason[-1] if reason else e})") \
            from None
    if item["vocals"].shape[1] == 0:
        raise Unusable(f"{path}: no samples")
    return item["vocals"], item["accompaniment"], decoding_cache.SAMPLE_RATE / 2


DECODERS = {"musdb18": decode_musdb_mp4, "stems": decode_stems}


# ---------------------------------------------------------------- finding the songs -----------------

def audio_files(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder)
                  if not f.startswith(".") and f.lower().endswith(AUDIO_EXTENSIONS)
                  and os.path.isfile(os.path.join(folder, f)))


def subfolders(folder):
    return sorted(d for d in os.listdir(folder)
                  if not d.startswith(".") and os.path.isdir(os.path.join(folder, d)))


def musdb_split(name, subset):
    if subset == "test":
        return "test"
    return "valid" if name in decoding_cache.VALIDATION_SONGS else "train"


def musdb_subsets(root, with_test):
    """(subset, folder) pairs: train/ (and test/ when asked) where present, else the folder itself
    as train."""
    found = [(s, os.path.join(root, s)) for s in MUSDB_SUBSETS if os.path.isdir(os.path.join(root, s))]
    if not found:
        return [("train", root)]
    return [(s, folder) for s, folder in found if with_test or s != "test"]


def find_musdb18(root, with_test):
    """(songs, unusable songs) of a MUSDB18 folder (every .stem.mp4 is a song until decoded)."""
    songs = []
    for subset, folder in musdb_subsets(root, with_test):
        for f in sorted(os.listdir(folder)):
            if f.endswith(".stem.mp4"):
                name = f[:-len(".stem.mp4")]
                songs.append(SongFiles(name, musdb_split(name, subset), os.path.relpath(os.path.join(folder, f), root),
                                       [os.path.join(folder, f)], "musdb18"))
    return songs, []


def song_folder(folder, root, split):
    rel = os.path.relpath(folder, root)
    files = [p for p in audio_files(folder) if not is_mixture(os.path.basename(p))]
    if not any(is_vocal_stem(os.path.basename(p)) for p in files):
        raise Unusable(f"{folder}: no stem whose name starts with 'vocals'")
    if all(is_vocal_stem(os.path.basename(p)) for p in files):
        raise Unusable(f"{folder}: no accompaniment stems (every stem is a vocal)")
    return SongFiles(os.path.basename(folder), split, rel, files, "stems")


def find_song_folders(root, subsets, split_of):
    """(songs, unusable songs) of the song folders in ``subsets``."""
    songs, unusable = [], []
    for subset, folder in subsets:
        for d in subfolders(folder):
            try:
                songs.append(song_folder(os.path.join(folder, d), root, split_of(d, subset)))
            except Unusable as e:
                unusable.append(str(e))
    return songs, unusable


def stems_validation(names):
    """The held-out songs of a folder of stems (see the module's description)."""
    listed = [n for n in names if n in decoding_cache.VALIDATION_SONGS]
    if listed:
        return set(listed)
    if len(names) < 2:
        raise SystemExit("a folder of stems needs at least two songs: one is held out for validation")
    ranked = sorted(names, key=lambda n: (zlib.crc32(n.encode()), n))
    return set(ranked[:max(1, len(names) // 10)])


def find_musdb18hq(root, with_test):
    return find_song_folders(root, musdb_subsets(root, with_test), musdb_split)


def find_stems(root, with_test):
    return find_song_folders(root, [("train", root)], lambda name, subset: "train")


def hold_out_stems(songs):
    """Splits of a folder of stems, chosen among the songs that could be decoded."""
    held = stems_validation([s.name for s in songs]) if songs else set()
    for s in songs:
        s.split = "valid" if s.name in held else "train"


FINDERS = {"musdb18": find_musdb18, "musdb18hq": find_musdb18hq, "stems": find_stems}


def parse_dataset_arg(dataset_arg):
    fmt, sep, path = dataset_arg.partition(":")
    if not sep or fmt not in DATASET_FORMATS or not path:
        raise SystemExit(f"--dataset {dataset_arg!r}: expected FORMAT:PATH with FORMAT one of {', '.join(DATASET_FORMATS)}")
    root = os.path.abspath(os.path.expanduser(path))
    if not os.path.isdir(root):
        raise SystemExit(f"--dataset {dataset_arg!r}: {root} is not a folder")
    return fmt, root


# ---------------------------------------------------------------- the cache -------------------------

def cache_folder(cache_dir, fmt, root):
    digest = hashlib.sha1(root.encode()).hexdigest()[:8]
    return os.path.join(cache_dir, "datasets", f"{fmt}-{os.path.basename(root)}-{digest}")


def fingerprint(paths):
    return [[os.path.basename(p), os.path.getsize(p), os.stat(p).st_mtime_ns] for p in paths]


def _atomic_save(path, write):
    """Writes through a temporary file named per process: the local first process of every
    machine decodes, and machines may share the cache folder."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        write(f)
    os.replace(tmp, path)


class SongCache:
    """Decoded songs of one data set: ``<key>.vocals.npy``, ``<key>.accompaniment.npy`` and
    ``<key>.json`` (written last, so a song counts as cached only when all three are there)."""

    def __init__(self, folder):
        self.folder = folder

    def _path(self, files, suffix):
        key = hashlib.sha1(files.relpath.encode()).hexdigest()[:16]
        return os.path.join(self.folder, f"{key}.{suffix}")

    def load(self, files):
        try:
            with open(self._path(files, "json")) as f:
                meta = json.load(f)
        except (OSError, ValueError):
            return None
        if meta.get("fingerprint") != fingerprint(files.paths):
            return None
        return Song(files.name, files.split, meta["cutoff_hz"],
                    StemFile(self._path(files, "vocals.npy"), meta["vocals_shape"]),
                    StemFile(self._path(files, "accompaniment.npy"), meta["accompaniment_shape"]))

    def store(self, files, vocals, accompaniment, cutoff_hz):
        os.makedirs(self.folder, exist_ok=True)
        stems = {"vocals": vocals.astype(np.float16), "accompaniment": accompaniment.astype(np.float16)}
        for stem, x in stems.items():
            _atomic_save(self._path(files, f"{stem}.npy"), lambda f, x=x: np.save(f, x))
        meta = {"name": files.name, "relpath": files.relpath, "fingerprint": fingerprint(files.paths),
                "cutoff_hz": cutoff_hz, **{f"{k}_shape": list(v.shape) for k, v in stems.items()}}
        _atomic_save(self._path(files, "json"), lambda f: f.write(json.dumps(meta).encode()))
        return self.load(files)


def decode_song(cache, fmt, files):
    vocals, accompaniment, nyquist = DECODERS[files.reader](files)
    return cache.store(files, vocals, accompaniment, min(cutoff(fmt), nyquist))


def open_dataset(dataset_arg, cache_dir, musdb_test="skip", decode=True, jobs=None):
    """The data set of ``--dataset FORMAT:PATH``, decoding what is not cached yet. With
    ``decode`` False, songs not in the cache are left out without a word: another process (the
    first one on this machine) decodes them and reports what it could not use."""
    fmt, root = parse_dataset_arg(dataset_arg)
    found, unusable = FINDERS[fmt](root, musdb_test == "train")
    for files in found:
        files.split = "train" if files.split == "test" else files.split
    cache = SongCache(cache_folder(cache_dir, fmt, root))
    songs = [cache.load(files) for files in found]
    todo = [files for files, song in zip(found, songs) if song is None]
    songs = [song for song in songs if song is not None]
    if todo and decode:
        print(f"{dataset_arg}: decoding {len(todo)} songs into {cache.folder}", flush=True)
        with ThreadPoolExecutor(jobs or min(4, os.cpu_count() or 1)) as pool:
            for result in pool.map(lambda files: _try(decode_song, cache, fmt, files), todo):
                if isinstance(result, str):
                    unusable.append(result)
                else:
                    songs.append(result)
    if decode:
        for message in unusable:
            warn(f"skipping {message}")
    songs.sort(key=lambda s: s.name)
    if fmt == "stems":
        hold_out_stems(songs)
    dataset = Dataset(fmt, root, songs)
    _check(dataset, dataset_arg)
    return dataset


def _try(fn, *args):
    try:
        return fn(*args)
    except Unusable as e:
        return str(e)


def _check(dataset, dataset_arg):
    hint = " (a MUSDB18-HQ folder is musdb18hq:PATH)" if dataset.format == "stems" else ""
    if not dataset.items("train"):
        raise SystemExit(f"{dataset_arg}: no usable training songs{hint}")
    if not dataset.items("valid"):
        raise SystemExit(f"{dataset_arg}: no validation songs (MUSDB18 keeps them in train/: "
                         f"{', '.join(decoding_cache.VALIDATION_SONGS[:2])}, ...){hint}")


def describe(dataset):
    return (f"{dataset.label}: {len(dataset.items('train'))} training and {len(dataset.items('valid'))} "
            f"validation songs, {dataset.minutes():.1f} min")
