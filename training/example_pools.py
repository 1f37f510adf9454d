"""Random training examples: cross-song remixes of vocal and accompaniment crops with augmentation."""
import itertools

import numpy as np
import torch
from scipy.signal import resample_poly

from . import decoding_cache
from .framing import BINS, HOP, N_FFT, torch_stft
from .source_table import DATASETS_POOL, SHIPPED_POOLS, SOURCES, accompaniment_shares, pools, vocal_shares

# The pools of examples, as {pool: {source: share}}; the shares live in the sources table.
VOCAL_POOLS = {pool: vocal_shares(pool) for pool in pools()}
ACCOMPANIMENT_POOLS = {pool: accompaniment_shares(pool) for pool in pools()}


def _smooth_curve(rng, n, points_per_second, depth_db):
    """A slow random gain curve (linear in dB between random points) over n samples."""
    k = max(2, int(n / decoding_cache.SAMPLE_RATE * points_per_second) + 2)
    db = rng.uniform(-depth_db, depth_db, k)
    return 10 ** (np.interp(np.arange(n), np.linspace(0, n - 1, k), db) / 20)


def produce(x, rng):
    """Light, varied mix processing of a dry voice (C, L), so isolated recordings look more like
    the vocal stem of a produced song: equalisation, compression, a few short early reflections
    (no reverb tail: a room on the voice alone does not match its accompaniment) and level rides.
    Each step is applied or not at random, so the network also keeps seeing dry voices."""
    n = x.shape[1]
    if rng.random() < 0.7:
        f = np.fft.rfftfreq(n, 1.0 / decoding_cache.SAMPLE_RATE)
        fc = rng.uniform(60, 250)
        g = (f / fc) ** 2 / (1 + (f / fc) ** 2)  # high-pass, as vocals are cleaned of rumble
        bell_f, bell_db = np.exp(rng.uniform(np.log(1000), np.log(6000))), rng.uniform(-4, 4)
        g = g * 10 ** (bell_db * np.exp(-0.5 * (np.log(f / bell_f + 1e-9) / 0.5) ** 2) / 20)
        shelf_db = rng.uniform(-3, 3)
        g = g * 10 ** (shelf_db / (1 + (8000 / (f + 1e-9)) ** 2) / 20)
        x = np.fft.irfft(np.fft.rfft(x, axis=1) * g, n=n, axis=1)
    if rng.random() < 0.6:
        block = 220  # 5 ms
        m = n // block
        env = np.sqrt(np.mean(np.square(x[:, :m * block]).reshape(x.shape[0], m, block), axis=(0, 2)) + 1e-12)
        release = np.exp(-1.0 / rng.uniform(4, 30))
        for j in range(1, m):  # fast attack, slower release
            env[j] = max(env[j], release * env[j - 1])
        level = 20 * np.log10(env)
        threshold = 20 * np.log10(np.sqrt(np.mean(np.square(x))) + 1e-12) + rng.uniform(-10, 0)
        ratio = rng.uniform(2, 5)
        gain_db = np.minimum(0.0, (threshold - level) * (1 - 1 / ratio))
        gain = 10 ** (np.interp(np.arange(n), np.arange(m) * block + block / 2, gain_db) / 20)
        x = x * gain
    if rng.random() < 0.5:
        y = x.copy()
        for _ in range(int(rng.integers(3, 9))):
            delay = int(rng.uniform(0.003, 0.04) * decoding_cache.SAMPLE_RATE)
            amp = 10 ** (rng.uniform(-20, -8) / 20)
            pan = rng.uniform(0.2, 1.0, x.shape[0])
            y[:, delay:] += amp * pan[:, None] * x[:, :n - delay]
        x = y
    if rng.random() < 0.5:
        x = x * _smooth_curve(rng, n, rng.uniform(0.5, 2), 3.0)
    return np.ascontiguousarray(x, dtype=np.float32)


class Remixer:
    """Random remixes of the sources of one pool: the shipped recipe's pools over the decoded
    shared data in ``cache_dir``, or, with ``datasets``, only those data sets' training songs."""

    def __init__(self, cache_dir, frames=64, seed=0, start_of_stream=0.0, pitch_shift=0.0,
                 vocal_pool="base", produce=0.0, datasets=None):
        self.frames = frames
        self.produce = produce
        self.start_of_stream = start_of_stream
        self.pitch_shift = pitch_shift
        self.length = (frames - 1) * HOP + N_FFT
        self.rng = np.random.default_rng(seed)
        if datasets:
            self.sources = {d.label: d.items("train") for d in datasets}
            vocal = {d.label: SOURCES[d.format].vocals[DATASETS_POOL] for d in datasets}
            accompaniment = {d.label: SOURCES[d.format].accompaniment[DATASETS_POOL] for d in datasets}
        else:
            self.sources = self._load_shipped(cache_dir, vocal_pool)
            vocal, accompaniment = VOCAL_POOLS[vocal_pool], ACCOMPANIMENT_POOLS[vocal_pool]
        # Longer items are drawn more often, so every second of audio is about equally likely.
        self.chances = {name: _length_shares(items) for name, items in self.sources.items()}
        self.vocal_sources = self._weights(vocal, "vocals")
        self.acc_sources = self._weights(accompaniment, "accompaniment")

    @staticmethod
    def _load_shipped(cache_dir, vocal_pool):
        if vocal_pool not in SHIPPED_POOLS:
            raise SystemExit(f"vocal pool {vocal_pool!r} is not one of the shipped recipe's {SHIPPED_POOLS}")
        wanted = {**VOCAL_POOLS[vocal_pool], **ACCOMPANIMENT_POOLS[vocal_pool]}
        sources = {}
        # Only the sources this recipe draws from: the cache holds several GB in all.
        for source in wanted:
            try:
                items = decoding_cache.load_source(cache_dir, source)
            except FileNotFoundError:
                continue
            if source == "musdb":
                items, _ = decoding_cache.split_musdb(items)
            sources[source] = items
        missing = [s for s in VOCAL_POOLS[vocal_pool] if s not in sources]
        if vocal_pool != "base" and missing:
            # Training silently without the extra voices would measure the wrong recipe.
            raise SystemExit(f"vocal pool {vocal_pool!r} needs cached sources {missing} (training.decoding_cache)")
        return sources

    def _weights(self, table, stem):
        names = [s for s in table if s in self.sources and self.sources[s][0][stem] is not None]
        p = np.array([table[s] for s in names])
        return names, p / p.sum()

    def _pick(self, choice, rng):
        names, p = choice
        source = names[rng.choice(len(names), p=p)]
        items = self.sources[source]
        return items[rng.choice(len(items), p=self.chances[source])]

    def _crop(self, stem, rng, start=None, length=None):
        length = length or self.length
        n = stem.shape[1]
        if n < length:
            stem = np.tile(stem, (1, length // n + 1))
            n = stem.shape[1]
        if start is None:
            start = int(rng.integers(0, n - length + 1))
        x = stem[:, start:start + length].astype(np.float32)
        return x, start

    def _shifted_crop(self, stem, rng):
        """A crop played faster or slower by up to two semitones (pitch and tempo together), and
        the factor its band edge moves by. The vocal material is scarce; new pitches and tempi
        stretch it further than gains and pans alone."""
        steps = int(rng.integers(-4, 5))  # half-semitone steps
        down = 100
        up = int(round(down * 2 ** (steps / 24)))
        x, _ = self._crop(stem, rng, length=self.length * up // down + 64)
        y = resample_poly(x, down, up, axis=1)[:, :self.length]
        return np.ascontiguousarray(y, dtype=np.float32), up / down

    @staticmethod
    def _stereo(x, rng):
        if x.shape[0] == 1:
            # Mono sources get a random pan instead of always sitting dead centre.
            theta = np.pi / 4 + rng.uniform(-0.25, 0.25)
            x = np.concatenate([x * np.cos(theta), x * np.sin(theta)]) * np.sqrt(2)
        if rng.random() < 0.5:
            x = x[::-1]
        return x

    def example(self, rng=None):
        """(vocals, accompaniment, cutoff_hz) as (2, length) float32 arrays."""
        rng = self.rng if rng is None else rng
        vitem = self._pick(self.vocal_sources, rng)
        vocal_cut = vitem["cutoff_hz"]
        dry = vitem["accompaniment"] is None
        if not dry and rng.random() < 0.25:
            aitem = vitem  # the original pairing: real mixes keep their coherence
            vocals, start = self._crop(vitem["vocals"], rng)
            acc, _ = self._crop(vitem["accompaniment"], rng, start)
        else:
            if rng.random() < self.pitch_shift:
                vocals, factor = self._shifted_crop(vitem["vocals"], rng)
                vocal_cut *= min(1.0, factor)
            else:
                vocals, _ = self._crop(vitem["vocals"], rng)
            aitem = self._pick(self.acc_sources, rng)
            acc, _ = self._crop(aitem["accompaniment"], rng)
        vocals, acc = self._stereo(vocals, rng), self._stereo(acc, rng)
        if dry and rng.random() < self.produce:
            vocals = produce(vocals, rng)
        vocals = vocals * 10 ** (rng.uniform(-8, 4) / 20)
        acc = acc * 10 ** (rng.uniform(-4, 4) / 20)
        if rng.random() < 0.05:
            vocals = vocals * 0.0
        level = 10 ** (rng.uniform(-30, 0) / 20) / max(1e-4, np.abs(vocals + acc).max())
        return vocals * level, acc * level, min(vocal_cut, aitem["cutoff_hz"])

    def zero_frames(self, rng):
        """How many leading frames of an example to zero (0: none). At the start of a stream the
        engine's segment is zero in front of the first frames, for up to 195 of 256 positions when
        it slides by 60 frames per run; the network is shown such segments."""
        if rng.random() < self.start_of_stream:
            return int(rng.integers(1, int(0.8 * self.frames) + 1))
        return 0

    def _drawn(self, rngs):
        rows = []
        for rng in rngs:
            vocals, acc, cut = self.example(rng)
            rows.append((vocals, acc, cut, self.zero_frames(rng)))
        vocals, acc, cuts, zeros = zip(*rows)
        return {"vocals": np.stack(vocals).astype(np.float32), "accompaniment": np.stack(acc).astype(np.float32),
                "cutoff_hz": np.array(cuts, np.float32), "zero_frames": np.array(zeros, np.int64)}

    def draw(self, seed, batch_index, indices):
        """Waveforms of the examples ``indices`` of batch ``batch_index``. Every example has its own
        random stream, seeded by (seed, batch, index), so a batch holds the same examples however
        many processes share it out, and a resumed run goes on with the batches it had not seen."""
        return self._drawn(np.random.default_rng([seed, batch_index, i]) for i in indices)

    def batch(self, size, window):
        """Spectra of ``size`` examples drawn from the remixer's own random stream (see spectra)."""
        drawn = self._drawn(self.rng for _ in range(size))
        return spectra({k: torch.from_numpy(v) for k, v in drawn.items()}, window)


def _length_shares(items):
    lengths = np.array([decoding_cache.stem_length(i) for i in items], dtype=np.float64)
    return lengths / lengths.sum()


def spectra(drawn, window):
    """Network-layout spectra (mixture, vocals) of shape (B, 4, frames, BINS) and a
    (B, 1, 1, BINS) weight that is 1 inside every example's real bandwidth and 0 above, of drawn
    waveforms (``Remixer.draw`` as tensors, on any device; ``window`` on the same device)."""
    v, a = drawn["vocals"], drawn["accompaniment"]
    size = v.shape[0]

    def to_net(x):
        s = torch.view_as_real(torch_stft(x.reshape(-1, x.shape[-1]), window))
        frames = s.shape[1]
        return s.reshape(size, 2, frames, BINS, 2).permute(0, 1, 4, 2, 3).reshape(size, 4, frames, BINS)
    mix, v = to_net(v + a), to_net(v)
    bins = torch.arange(BINS, dtype=torch.float32, device=v.device)
    cut = drawn["cutoff_hz"].float()[:, None] * N_FFT / decoding_cache.SAMPLE_RATE
    weight = (bins[None, :] < cut).float()[:, None, None, :]
    frame = torch.arange(mix.shape[2], device=v.device)
    keep = (frame[None, :] >= drawn["zero_frames"][:, None]).float()[:, None, :, None]
    return mix * keep, v * keep, weight


class Batches(torch.utils.data.IterableDataset):
    """This process's examples of every batch from ``first`` on, made in DataLoader workers:
    worker w of W makes batches first + w, first + w + W, ..., which the loader hands out in
    order, so the stream does not depend on the number of workers."""

    def __init__(self, remixer, seed, first, indices):
        super().__init__()
        self.remixer, self.seed, self.first, self.indices = remixer, seed, first, list(indices)

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        worker, workers = (info.id, info.num_workers) if info else (0, 1)
        for b in itertools.count(self.first + worker, workers):
            yield self.remixer.draw(self.seed, b, self.indices)


def single_threaded_worker(_):
    # Workers make examples with numpy; torch threads in every worker would fight the training step.
    torch.set_num_threads(1)
