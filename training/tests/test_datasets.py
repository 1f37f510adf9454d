"""Data sets in their standard layouts: the same songs, stems and examples as the shipped recipe's
loaders give for the same audio; the stems rule; unusable files; the per-song cache."""
import contextlib
import io
import os
import pickle
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import soundfile as sf

from .. import dataset_layouts, decoding_cache
from ..example_pools import Remixer
from ..source_table import FULL_BAND_HZ, cutoff, folder
from . import fixtures

SECONDS = 4.0


def open_quietly(dataset_arg, cache, **kw):
    """(data set, what it wrote to stderr)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        dataset = dataset_layouts.open_dataset(dataset_arg, cache, **kw)
    return dataset, err.getvalue()


def by_name(items):
    return {i["name"]: i for i in items}


def cut(item, n):
    return {**item, "vocals": item["vocals"][:, :n], "accompaniment": item["accompaniment"][:, :n]}


def write_song(root, song, stems):
    """stems: {file name: (samples x channels array, rate, subtype or None)}; bytes write as is."""
    os.makedirs(os.path.join(root, song), exist_ok=True)
    for name, stem in stems.items():
        path = os.path.join(root, song, name)
        if isinstance(stem, bytes):
            with open(path, "wb") as f:
                f.write(stem)
        else:
            x, rate, subtype = stem
            sf.write(path, x, rate, subtype=subtype)


def plain_song(seconds=1.0):
    return {"vocals.wav": (fixtures.tone(seconds, 44100, 2, 440), 44100, "PCM_16"),
            "accompaniment.wav": (fixtures.tone(seconds, 44100, 2, 110), 44100, "PCM_16")}


class StandardLayoutsTest(fixtures.SharedDataTest):
    """MUSDB18, MUSDB18-HQ and a folder of stems made from the shared data, against the loaders
    of the shipped recipe (training.decoding_cache) on the same audio."""

    @classmethod
    def make_folders(cls):
        root = cls.root
        shared = os.path.join(root, "shared")
        fixtures.previews_data_folder(shared)
        fixtures.album_folder(os.path.join(shared, folder("album")), SECONDS)
        cls.hq = fixtures.musdb18hq_folder(os.path.join(root, "musdb18hq"), SECONDS)
        cls.mp4 = fixtures.musdb18_folder(os.path.join(root, "musdb18"))
        cls.album = os.path.join(shared, folder("album"))
        cls.cache = os.path.join(root, "cache")
        with ThreadPoolExecutor(2) as pool:
            cls.previews = by_name(decoding_cache.prepare_musdb(shared, pool))
            cls.album_items = by_name(decoding_cache.prepare_album(shared, pool))

    def assert_same_items(self, dataset, expected, splits):
        """The data set holds the songs of ``splits`` in those splits, with the stems of ``expected``."""
        got = {s.name: s for s in dataset.songs}
        self.assertEqual({name: s.split for name, s in got.items()}, splits)
        for name, item in expected.items():
            song = got[name]
            for stem in ("vocals", "accompaniment"):
                self.assertTrue(np.array_equal(np.asarray(getattr(song, stem)), item[stem]), f"{name} {stem}")

    def test_musdb18_hq_holds_the_previews_stems_and_the_validation_split(self):
        dataset, _ = open_quietly(f"musdb18hq:{self.hq}", self.cache)
        n = int(SECONDS * decoding_cache.SAMPLE_RATE)
        expected = {name: cut(item, n) for name, item in self.previews.items()}
        splits = {name: "valid" if name in decoding_cache.VALIDATION_SONGS else "train" for name in expected}
        self.assert_same_items(dataset, expected, splits)
        self.assertEqual({s.cutoff_hz for s in dataset.songs}, {FULL_BAND_HZ})

    def test_musdb18_reads_train_and_test_folders(self):
        splits = {name: "valid" if name in decoding_cache.VALIDATION_SONGS else "train" for name in self.previews}
        for musdb_test, extra in (("skip", {}), ("train", {fixtures.MUSDB_TEST_SONG: "train"})):
            with self.subTest(musdb_test=musdb_test):
                dataset, _ = open_quietly(f"musdb18:{self.mp4}", self.cache, musdb_test=musdb_test)
                self.assert_same_items(dataset, self.previews, {**splits, **extra})
                self.assertEqual({s.cutoff_hz for s in dataset.songs}, {cutoff("musdb18")})

    def test_folder_of_stems_holds_the_album_loaders_stems(self):
        dataset, _ = open_quietly(f"stems:{self.album}", self.cache)
        splits = {s.name: s.split for s in dataset.songs}
        self.assertEqual(sorted(splits.values()), ["train", "valid"])
        self.assert_same_items(dataset, self.album_items, splits)

    def test_examples_are_those_of_the_shipped_loaders(self):
        """The same seed draws the same crops, gains and pans from a data set as from the shipped
        recipe's cache of the same songs; only the loss band follows the data set's format."""
        n = int(SECONDS * decoding_cache.SAMPLE_RATE)
        cases = [("musdb18hq", self.hq, "musdb", [cut(i, n) for i in self.previews.values()]),
                 ("stems", self.album, "album", list(self.album_items.values()))]
        for fmt, path, source, items in cases:
            with self.subTest(fmt=fmt), tempfile.TemporaryDirectory() as shipped_cache:
                if source == "album":  # the held-out song of the folder is not trained on
                    dataset, _ = open_quietly(f"{fmt}:{path}", self.cache)
                    held = {s.name for s in dataset.songs if s.split == "valid"}
                    items = [i for i in items if i["name"] not in held]
                with open(decoding_cache.cache_path(shipped_cache, source), "wb") as f:
                    pickle.dump(items, f)
                dataset, _ = open_quietly(f"{fmt}:{path}", self.cache)
                ours = Remixer(None, frames=32, datasets=[dataset], start_of_stream=0.5)
                shipped = Remixer(shipped_cache, frames=32, vocal_pool="base", start_of_stream=0.5)
                for batch in range(3):
                    a, b = ours.draw(7, batch, range(4)), shipped.draw(7, batch, range(4))
                    for key in ("vocals", "accompaniment", "zero_frames"):
                        self.assertTrue(np.array_equal(a[key], b[key]), f"batch {batch} {key}")
                    self.assertTrue((a["cutoff_hz"] == min(cutoff(fmt), FULL_BAND_HZ)).all())
                    self.assertTrue((b["cutoff_hz"] == cutoff(source)).all())


class StemsRuleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "songs")
        self.cache = os.path.join(self.tmp.name, "cache")
        write_song(self.root, "Other Song", plain_song())

    def tearDown(self):
        self.tmp.cleanup()

    def song(self, dataset, name):
        return next(s for s in dataset.songs if s.name == name)

    def test_vocal_stems_and_the_rest_are_summed_at_any_rate_depth_and_width(self):
        stems = {
            "Vocals_Lead.wav": (fixtures.tone(2.0, 22050, 1, 300), 22050, "PCM_16"),
            "vocals-backing.flac": (fixtures.tone(2.1, 48000, 2, 500), 48000, "PCM_24"),
            "drums.wav": (fixtures.tone(2.2, 44100, 2, 80), 44100, "FLOAT"),
            "bass.ogg": (fixtures.tone(1.9, 32000, 1, 55), 32000, "VORBIS"),
            # A mixture that does not match the stems: summing it in would show.
            "mixture.wav": (fixtures.tone(2.0, 44100, 2, 1000, level=0.5), 44100, "PCM_16"),
        }
        write_song(self.root, "Song", stems)
        with open(os.path.join(self.root, "Song", "cover.jpg"), "wb") as f:
            f.write(b"\xff\xd8 not audio, not a stem")
        dataset, err = open_quietly(f"stems:{self.root}", self.cache)
        self.assertEqual(err, "")
        read = {name: decoding_cache.read_audio(os.path.join(self.root, "Song", name)) for name in stems}
        n = min(x.shape[1] for name, x in read.items() if name != "mixture.wav")
        expect_vocals = read["Vocals_Lead.wav"][:, :n] + read["vocals-backing.flac"][:, :n]  # mono widens
        expect_acc = read["drums.wav"][:, :n] + read["bass.ogg"][:, :n]
        song = self.song(dataset, "Song")
        np.testing.assert_array_equal(np.asarray(song.vocals), expect_vocals.astype(np.float16))
        np.testing.assert_array_equal(np.asarray(song.accompaniment), expect_acc.astype(np.float16))
        self.assertEqual(song.cutoff_hz, 11025.0)  # the 22.05 kHz stem's Nyquist frequency

    def test_mono_songs_stay_mono(self):
        write_song(self.root, "Mono", {"vocals.flac": (fixtures.tone(1.0, 16000, 1, 200), 16000, "PCM_16"),
                                       "accompaniment.flac": (fixtures.tone(1.0, 16000, 1, 90), 16000, "PCM_16")})
        dataset, _ = open_quietly(f"stems:{self.root}", self.cache)
        song = self.song(dataset, "Mono")
        self.assertEqual((song.vocals.shape[0], song.accompaniment.shape[0], song.cutoff_hz), (1, 1, 8000.0))

    def test_unusable_files_skip_their_song_with_a_warning_naming_them(self):
        six = fixtures.tone(1.0, 44100, 6, 100)
        nan = fixtures.tone(1.0, 44100, 2, 100)
        nan[100] = np.nan
        cases = [  # (song, its files, the file or folder the warning names, words of the reason)
            ("Garbage", {**plain_song(), "vocals.wav": b"RIFF\x00\x00 not a wave"}, "Garbage/vocals.wav",
             "not readable as audio"),
            ("Surround", {**plain_song(), "accompaniment.wav": (six, 44100, "PCM_16")}, "Surround/accompaniment.wav",
             "6 channels"),
            ("Not A Number", {**plain_song(), "vocals.wav": (nan, 44100, "FLOAT")}, "Not A Number/vocals.wav",
             "non-finite"),
            ("Empty", {**plain_song(), "vocals.wav": (np.zeros((0, 2), np.float32), 44100, "PCM_16")},
             "Empty/vocals.wav", "no samples"),
            ("Instrumental", {"drums.wav": plain_song()["accompaniment.wav"]}, "Instrumental",
             "no stem whose name starts with 'vocals'"),
            ("A Cappella", {"vocals.wav": plain_song()["vocals.wav"]}, "A Cappella", "no accompaniment stems"),
        ]
        write_song(self.root, "Third Song", plain_song())
        for song, files, named, reason in cases:
            with self.subTest(song=song):
                write_song(self.root, song, files)
                dataset, err = open_quietly(f"stems:{self.root}", self.cache)
                self.assertNotIn(song, [s.name for s in dataset.songs])
                self.assertEqual(len(dataset.songs), 2)
                self.assertIn(os.path.join(self.root, named), err)
                self.assertIn(reason, err)
                for name in os.listdir(os.path.join(self.root, song)):
                    os.remove(os.path.join(self.root, song, name))
                os.rmdir(os.path.join(self.root, song))

    def test_a_data_set_that_cannot_train_is_an_error_saying_why(self):
        empty = os.path.join(self.tmp.name, "empty")
        os.makedirs(empty)
        one_song = os.path.join(self.tmp.name, "one")
        write_song(one_song, "Only", plain_song())
        no_validation = os.path.join(self.tmp.name, "hq")
        write_song(os.path.join(no_validation, "train"), "Not In The List", plain_song())
        cases = [("mp3:/somewhere", "FORMAT one of"), (f"stems:{self.tmp.name}/missing", "is not a folder"),
                 (f"stems:{empty}", "no usable training songs"), (f"stems:{one_song}", "at least two songs"),
                 (f"musdb18hq:{no_validation}", "no validation songs")]
        for dataset_arg, words in cases:
            with self.subTest(dataset_arg=dataset_arg), self.assertRaises(SystemExit) as caught:
                open_quietly(dataset_arg, self.cache)
            self.assertIn(words, str(caught.exception))

    def test_songs_are_decoded_once_and_again_when_their_files_change(self):
        write_song(self.root, "Song", plain_song())
        dataset_arg = f"stems:{self.root}"
        first = self.song(open_quietly(dataset_arg, self.cache)[0], "Song")
        stamp = os.stat(first.vocals.path).st_mtime_ns
        again = io.StringIO()
        with contextlib.redirect_stdout(again):
            self.song(dataset_layouts.open_dataset(dataset_arg, self.cache), "Song")
        self.assertNotIn("decoding", again.getvalue())
        self.assertEqual(os.stat(first.vocals.path).st_mtime_ns, stamp)
        write_song(self.root, "Song", {"vocals.wav": (fixtures.tone(1.0, 44100, 2, 880), 44100, "PCM_16")})
        changed = self.song(open_quietly(dataset_arg, self.cache)[0], "Song")
        np.testing.assert_array_equal(np.asarray(changed.vocals),
                                      decoding_cache.read_audio(os.path.join(self.root, "Song", "vocals.wav")).astype(np.float16))


if __name__ == "__main__":
    unittest.main()
