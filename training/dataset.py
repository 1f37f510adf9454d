"""Random training examples: cross-song remixes of vocal and accompaniment crops with augmentation."""
import numpy as np
import torch
from scipy.signal import resample_poly

from . import data
from .framing import BINS, HOP, N_FFT, torch_stft

# Probability of drawing each stem from each source. MUSDB is the professional material closest
# to what the product will hear, so it is drawn most, even though it is the smallest.
VOCAL_POOLS = {
    "base": {"musdb": 0.5, "mir1k": 0.3, "album": 0.2},
    # Adds isolated voices (dry singing, speech, game dialogue). They replace part of the amateur
    # karaoke and a little of everything else; the produced songs keep the largest share.
    "wide": {"musdb": 0.4, "mir1k": 0.2, "album": 0.15, "sung": 0.15, "speech": 0.05,
             "debian_speech": 0.05},
    # Only the vocals of produced songs: no amateur 8-kHz karaoke singing.
    "produced": {"musdb": 0.75, "album": 0.25},
}
ACC_SOURCES = {"musdb": 0.45, "mir1k": 0.2, "album": 0.2, "debian": 0.15}
SOURCES = ("musdb", "mir1k", "album", "debian", "sung", "speech", "debian_speech")


def _smooth_curve(rng, n, points_per_second, depth_db):
    """A slow random gain curve (linear in dB between random points) over n samples."""
    k = max(2, int(n / data.SAMPLE_RATE * points_per_second) + 2)
    db = rng.uniform(-depth_db, depth_db, k)
    return 10 ** (np.interp(np.arange(n), np.linspace(0, n - 1, k), db) / 20)


def produce(x, rng):
    """Light, varied mix processing of a dry voice (C, L), so isolated recordings look more like
    the vocal stem of a produced song: equalisation, compression, a few short early reflections
    (no reverb tail: a room on the voice alone does not match its accompaniment) and level rides.
    Each step is applied or not at random, so the network also keeps seeing dry voices."""
    n = x.shape[1]
    if rng.random() < 0.7:
        f = np.fft.rfftfreq(n, 1.0 / data.SAMPLE_RATE)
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
            delay = int(rng.uniform(0.003, 0.04) * data.SAMPLE_RATE)
            amp = 10 ** (rng.uniform(-20, -8) / 20)
            pan = rng.uniform(0.2, 1.0, x.shape[0])
            y[:, delay:] += amp * pan[:, None] * x[:, :n - delay]
        x = y
    if rng.random() < 0.5:
        x = x * _smooth_curve(rng, n, rng.uniform(0.5, 2), 3.0)
    return np.ascontiguousarray(x, dtype=np.float32)


class Remixer:
    def __init__(self, cache_dir, frames=64, seed=0, start_of_stream=0.0, pitch_shift=0.0,
                 vocal_pool="base", produce=0.0):
        self.frames = frames
        self.produce = produce
        self.start_of_stream = start_of_stream
        self.pitch_shift = pitch_shift
        self.length = (frames - 1) * HOP + N_FFT
        self.rng = np.random.default_rng(seed)
        self.sources = {}
        pool = VOCAL_POOLS[vocal_pool]
        # Only the sources this recipe draws from: the cache holds several GB in all.
        for source in [s for s in SOURCES if s in pool or s in ACC_SOURCES]:
            try:
                items = data.load_source(cache_dir, source)
            except FileNotFoundError:
                continue
            if source == "musdb":
                items, _ = data.split_musdb(items)
            self.sources[source] = items
        missing = [s for s in pool if s not in self.sources]
        if vocal_pool != "base" and missing:
            # Training silently without the extra voices would measure the wrong recipe.
            raise SystemExit(f"vocal pool {vocal_pool!r} needs cached sources {missing} (training.data)")
        self.vocal_sources = self._weights(pool, "vocals")
        self.acc_sources = self._weights(ACC_SOURCES, "accompaniment")

    def _weights(self, table, stem):
        names = [s for s in table if s in self.sources and self.sources[s][0][stem] is not None]
        p = np.array([table[s] for s in names])
        return names, p / p.sum()

    def _pick(self, choice):
        names, p = choice
        source = names[self.rng.choice(len(names), p=p)]
        items = self.sources[source]
        # Longer items are drawn more often, so every second of audio is about equally likely.
        lengths = np.array([data.stem_length(i) for i in items], dtype=np.float64)
        return items[self.rng.choice(len(items), p=lengths / lengths.sum())]

    def _crop(self, stem, start=None, length=None):
        length = length or self.length
        n = stem.shape[1]
        if n < length:
            stem = np.tile(stem, (1, length // n + 1))
            n = stem.shape[1]
        if start is None:
            start = int(self.rng.integers(0, n - length + 1))
        x = stem[:, start:start + length].astype(np.float32)
        return x, start

    def _shifted_crop(self, stem):
        """A crop played faster or slower by up to two semitones (pitch and tempo together), and
        the factor its band edge moves by. The vocal material is scarce; new pitches and tempi
        stretch it further than gains and pans alone."""
        steps = int(self.rng.integers(-4, 5))  # half-semitone steps
        down = 100
        up = int(round(down * 2 ** (steps / 24)))
        x, _ = self._crop(stem, length=self.length * up // down + 64)
        y = resample_poly(x, down, up, axis=1)[:, :self.length]
        return np.ascontiguousarray(y, dtype=np.float32), up / down

    def _stereo(self, x):
        if x.shape[0] == 1:
            # Mono sources get a random pan instead of always sitting dead centre.
            theta = np.pi / 4 + self.rng.uniform(-0.25, 0.25)
            x = np.concatenate([x * np.cos(theta), x * np.sin(theta)]) * np.sqrt(2)
        if self.rng.random() < 0.5:
            x = x[::-1]
        return x

    def example(self):
        """(vocals, accompaniment, cutoff_hz) as (2, length) float32 arrays."""
        vitem = self._pick(self.vocal_sources)
        vocal_cut = vitem["cutoff_hz"]
        dry = vitem["accompaniment"] is None
        if not dry and self.rng.random() < 0.25:
            aitem = vitem  # the original pairing: real mixes keep their coherence
            vocals, start = self._crop(vitem["vocals"])
            acc, _ = self._crop(vitem["accompaniment"], start)
        else:
            if self.rng.random() < self.pitch_shift:
                vocals, factor = self._shifted_crop(vitem["vocals"])
                vocal_cut *= min(1.0, factor)
            else:
                vocals, _ = self._crop(vitem["vocals"])
            aitem = self._pick(self.acc_sources)
            acc, _ = self._crop(aitem["accompaniment"])
        vocals, acc = self._stereo(vocals), self._stereo(acc)
        if dry and self.rng.random() < self.produce:
            vocals = produce(vocals, self.rng)
        vocals = vocals * 10 ** (self.rng.uniform(-8, 4) / 20)
        acc = acc * 10 ** (self.rng.uniform(-4, 4) / 20)
        if self.rng.random() < 0.05:
            vocals = vocals * 0.0
        level = 10 ** (self.rng.uniform(-30, 0) / 20) / max(1e-4, np.abs(vocals + acc).max())
        return vocals * level, acc * level, min(vocal_cut, aitem["cutoff_hz"])

    def batch(self, size, window):
        """Network-layout spectra (mixture, vocals) of shape (B, 4, frames, BINS) and a
        (B, 1, 1, BINS) weight that is 1 inside every example's real bandwidth and 0 above."""
        vs, accs, cuts = zip(*(self.example() for _ in range(size)))
        v = torch.from_numpy(np.ascontiguousarray(np.stack(vs))).float()
        a = torch.from_numpy(np.ascontiguousarray(np.stack(accs))).float()
        mix = v + a
        to_net = lambda x: torch.view_as_real(torch_stft(x.reshape(-1, x.shape[-1]), window)) \
            .reshape(size, 2, self.frames, BINS, 2).permute(0, 1, 4, 2, 3).reshape(size, 4, self.frames, BINS)
        bins = torch.arange(BINS, dtype=torch.float32)
        cut = torch.tensor(cuts, dtype=torch.float32)[:, None] * N_FFT / data.SAMPLE_RATE
        weight = (bins[None, :] < cut).float()[:, None, None, :]
        mix, v = to_net(mix), to_net(v)
        # Start of a stream: the engine's segment is zero in front of the first frames, for up to
        # 195 of 256 positions when it slides by 60 frames per run. Show the network such segments.
        for b in range(size):
            if self.rng.random() < self.start_of_stream:
                k = int(self.rng.integers(1, int(0.8 * self.frames) + 1))
                mix[b, :, :k] = 0
                v[b, :, :k] = 0
        return mix, v, weight
