"""Small data sets in the standard layouts, cut from the shared training data (seconds each), and
the shared data's own folders holding the same audio for the loaders of the shipped recipe."""
import os
import tempfile
import unittest

import numpy as np
import soundfile as sf

from .. import decoding_cache
from ..source_table import folder

PREVIEWS = os.path.join(decoding_cache.DEFAULT_DATA, folder("musdb"))
ALBUM = os.path.join(decoding_cache.DEFAULT_DATA, folder("album"))
# Two songs of the standard validation list and two training songs; one more goes to test/.
MUSDB_SONGS = ["ANiMAL - Rockshow", "Actions - One Minute Smile", "A Classic Education - NightOwl",
               "ANiMAL - Clinic A"]
MUSDB_TEST_SONG = "ANiMAL - Easy Tiger"
ALBUM_SONGS = ["Caesium", "Hydrogen"]
# MUSDB's stream order in the NI stems MP4 (0 is the separately coded mixture).
MP4_STREAMS = {"drums": 1, "bass": 2, "other": 3, "vocals": 4}


def shared_data_missing():
    """Why the shared data cannot serve the fixtures, or None."""
    for path in (PREVIEWS, ALBUM):
        if not os.path.isdir(path):
            return f"shared training data not found at {path}"
    return None


class SharedDataTest(unittest.TestCase):
    """Tests on folders made from the shared data in a temporary folder ``cls.root`` by the
    class's ``make_folders``; skipped when the shared data is not there."""

    @classmethod
    def setUpClass(cls):
        reason = shared_data_missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        cls.make_folders()

    @classmethod
    def make_folders(cls):
        raise NotImplementedError

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


def preview(song):
    return os.path.join(PREVIEWS, song + ".stem.mp4")


def musdb18_folder(root):
    """MUSDB18's layout (train/, test/ of .stem.mp4 files) linking to the previews."""
    for subset, songs in (("train", MUSDB_SONGS), ("test", [MUSDB_TEST_SONG])):
        os.makedirs(os.path.join(root, subset))
        for song in songs:
            os.symlink(preview(song), os.path.join(root, subset, song + ".stem.mp4"))
    return root


def previews_data_folder(root, songs=MUSDB_SONGS):
    """A shared-data folder whose previews folder holds only ``songs`` (for training.decoding_cache)."""
    os.makedirs(os.path.join(root, folder("musdb")))
    for song in songs:
        os.symlink(preview(song), os.path.join(root, folder("musdb"), song + ".stem.mp4"))
    return root


def musdb18hq_folder(root, seconds):
    """MUSDB18-HQ's layout: train/<song>/{mixture,vocals,drums,bass,other}.wav (32-bit float, so
    the audio is exactly the previews' decoded streams), the first ``seconds`` of each."""
    n = int(seconds * decoding_cache.SAMPLE_RATE)
    for subset, songs in (("train", MUSDB_SONGS), ("test", [MUSDB_TEST_SONG])):
        for song in songs:
            out = os.path.join(root, subset, song)
            os.makedirs(out)
            stems = {stem: decoding_cache.read_mp4_stream(preview(song), s)[:, :n] for stem, s in MP4_STREAMS.items()}
            stems["mixture"] = decoding_cache.read_mp4_stream(preview(song), 0)[:, :n]
            for stem, x in stems.items():
                sf.write(os.path.join(out, stem + ".wav"), x.T, decoding_cache.SAMPLE_RATE, subtype="FLOAT")
    return root


def album_folder(root, seconds, offset_s=60.0):
    """``<song>/vocals.opus`` and ``accompaniment.opus`` of the CC0 album, ``seconds`` from
    ``offset_s`` on (where they sing), re-encoded at the album's 48 kHz: the album's own layout,
    which is also a folder of stems."""
    for song in ALBUM_SONGS:
        os.makedirs(os.path.join(root, song))
        for stem in ("vocals", "accompaniment"):
            path = os.path.join(ALBUM, song, stem + ".opus")
            rate = sf.info(path).samplerate
            x, _ = sf.read(path, start=int(offset_s * rate), frames=int(seconds * rate), dtype="float32")
            sf.write(os.path.join(root, song, stem + ".opus"), x, rate, format="OGG", subtype="OPUS")
    return root


def tone(seconds, rate, channels, freq, level=0.1):
    """A (samples, channels) sine, with a phase per channel so the channels differ."""
    t = np.arange(int(seconds * rate)) / rate
    return np.stack([level * np.sin(2 * np.pi * freq * t + c) for c in range(channels)], axis=1).astype(np.float32)
