"""Every source of training audio in one table: where it comes from, how much of the spectrum
really holds content, and how often each pool of examples draws its vocals and its accompaniment.

The decoders (``training.decoding_cache`` for the shared data and Debian packages, ``training.dataset_layouts``
for the data sets named with ``--dataset``) and the example pools (``training.example_pools``) all read
this table, so a source added here is decoded, band-limited in the loss and drawn from consistently.
"""
from dataclasses import dataclass, field

# Pools of the shipped recipe (``train --vocal-pool``); they draw the accompaniment alike.
SHIPPED_POOLS = ("base", "wide", "produced")
# The pool of a run on data sets named with ``--dataset``: only those data sets.
DATASETS_POOL = "datasets"
# Highest frequency the network sees (bin 2047 of the 4096-point FFT at 44.1 kHz).
FULL_BAND_HZ = 22050.0


def _shipped(share):
    return {pool: share for pool in SHIPPED_POOLS}


@dataclass(frozen=True)
class Source:
    """One source. ``cutoff_hz`` is the highest frequency with real content (the loss ignores the
    bins above it; files with a lower Nyquist frequency lower it further). ``vocals`` and
    ``accompaniment`` give the share of the draw per pool; a pool that does not name the source
    never draws it. ``folder`` is its place in the shared data folder ("" for Debian packages and
    for data sets named on the command line)."""
    cutoff_hz: float
    vocals: dict = field(default_factory=dict)
    accompaniment: dict = field(default_factory=dict)
    folder: str = ""


SOURCES = {
    # MUSDB is the professional material closest to what the product will hear, so it is drawn
    # most, even though it is the smallest.
    "musdb": Source(16000.0, {"base": 0.5, "wide": 0.4, "produced": 0.75}, _shipped(0.45), "musdb18-7-train"),
    "mir1k": Source(8000.0, {"base": 0.3, "wide": 0.2}, _shipped(0.2), "mir-1k"),
    "album": Source(12000.0, {"base": 0.2, "wide": 0.15, "produced": 0.25}, _shipped(0.2), "cc0-album"),
    "debian": Source(16000.0, {}, _shipped(0.15)),
    # Isolated voices (dry singing, speech, game dialogue): they replace part of the amateur
    # karaoke and a little of everything else in the ``wide`` pool. Their bandwidth per clip comes
    # from the folder's manifest, capped here.
    "sung": Source(16000.0, {"wide": 0.15}, folder="sung"),
    "speech": Source(16000.0, {"wide": 0.05}, folder="speech"),
    "debian_speech": Source(9000.0, {"wide": 0.05}),
    # Data sets named with --dataset FORMAT:PATH, each drawn equally often (its songs by length).
    # MUSDB18's stems are AAC-coded, which ends the band at about 16 kHz.
    "musdb18": Source(16000.0, {DATASETS_POOL: 1.0}, {DATASETS_POOL: 1.0}),
    "musdb18hq": Source(FULL_BAND_HZ, {DATASETS_POOL: 1.0}, {DATASETS_POOL: 1.0}),
    "stems": Source(FULL_BAND_HZ, {DATASETS_POOL: 1.0}, {DATASETS_POOL: 1.0}),
}

# The formats ``--dataset`` accepts: the rows drawn by the data-set pool.
DATASET_FORMATS = tuple(name for name, s in SOURCES.items() if DATASETS_POOL in s.vocals)


def cutoff(name):
    return SOURCES[name].cutoff_hz


def folder(name):
    return SOURCES[name].folder


def vocal_shares(pool):
    """{source: share} of the vocal draw of ``pool``."""
    return {name: s.vocals[pool] for name, s in SOURCES.items() if pool in s.vocals}


def accompaniment_shares(pool):
    """{source: share} of the accompaniment draw of ``pool``."""
    return {name: s.accompaniment[pool] for name, s in SOURCES.items() if pool in s.accompaniment}


def pools():
    """Every pool named in the table."""
    return sorted({p for s in SOURCES.values() for p in (*s.vocals, *s.accompaniment)})
