"""Audio helpers shared by the Python tests of built plug-ins (tests/daw, tests/host): 32-bit float WAV
files without extra packages, the generated test song, and the two measures the tests judge renders by."""

import struct
from pathlib import Path

import numpy as np


def write_wav_float(path, audio, rate):
    audio = np.ascontiguousarray(audio, dtype="<f4")
    frames, channels = audio.shape
    data = audio.tobytes()
    fmt = struct.pack("<HHIIHHH", 3, channels, rate, rate * channels * 4, channels * 4, 32, 0)
    fact = struct.pack("<I", frames)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", len(fact)) + fact
            + b"data" + struct.pack("<I", len(data)) + data)
    Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_wav_float(path):
    """Returns (frames x channels float32 array, rate); accepts only 32-bit float WAV."""
    raw = Path(path).read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        chunk = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = chunk
        elif cid == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE and len(fmt) >= 26:
        tag = struct.unpack("<H", fmt[24:26])[0]  # the sub-format GUID starts with the format tag
    if tag != 3 or bits != 32:
        raise ValueError(f"{path}: format tag {tag}, {bits} bits; expected 32-bit float")
    audio = np.frombuffer(data[:len(data) - len(data) % (4 * channels)], dtype="<f4").reshape(-1, channels)
    return audio, rate


def make_test_song(rate, seconds):
    """seconds of stereo at rate, deterministic: a sung-like harmonic line with vibrato and syllables in the
    centre, a sustained chord left of centre, irregular noise hits (different per channel) and a few
    clicks. Noise hits and clicks give cross-correlation one sharp peak; the lead starts at 0.35 s and
    the hits keep coming to the end, so a shift or a stretch of borrowed audio shows anywhere."""
    rng = np.random.RandomState(20240613)
    length = int(rate * seconds)
    t = np.arange(length) / rate
    out = np.zeros((length, 2))

    # Lead: f0 glides between notes, 5.5 Hz vibrato, ten harmonics with a formant-like tilt.
    notes = np.array([220.0, 246.9, 261.6, 293.7, 261.6, 246.9, 196.0, 220.0])
    note_len = seconds / len(notes)
    f0 = notes[np.minimum((t / note_len).astype(int), len(notes) - 1)]
    f0 = np.convolve(f0, np.ones(2205) / 2205, mode="same") * (1 + 0.012 * np.sin(2 * np.pi * 5.5 * t))
    phase = 2 * np.pi * np.cumsum(f0) / rate
    lead = sum(np.sin(k * phase) * (1.0 / k) * (1.6 if k in (3, 4) else 1.0) for k in range(1, 11))
    syllable = ((t % 0.9) < 0.62) & (t > 0.35)
    envelope = np.convolve(syllable.astype(float), np.hanning(1323) / np.hanning(1323).sum(), mode="same")
    lead *= 0.09 * envelope
    out[:, 0] += lead
    out[:, 1] += lead

    # Chord: three saw-ish tones, slow swell, more left than right.
    chord = sum(sum(np.sin(2 * np.pi * f * k * t) / k for k in range(1, 7)) for f in (110.0, 138.6, 164.8))
    chord *= 0.035 * (0.6 + 0.4 * np.sin(2 * np.pi * 0.23 * t) ** 2)
    out[:, 0] += chord
    out[:, 1] += 0.55 * chord

    # Noise hits at irregular times, decaying, not the same in both channels.
    hit_times = np.cumsum(rng.uniform(0.18, 0.55, size=60))
    for start in hit_times[hit_times < seconds - 0.3]:
        first = int(start * rate)
        n = int(rng.uniform(0.06, 0.2) * rate)
        decay = np.exp(-np.arange(n) / (n / 5.0))
        for c in range(2):
            out[first:first + n, c] += rng.uniform(0.08, 0.25) * decay * rng.standard_normal(n)

    # Clicks.
    for at in (a for a in (1.111, 4.321, 7.777, 10.5, 13.09) if a < seconds - 0.01):
        i = int(at * rate)
        out[i:i + 3, 0] += [0.5, -0.3, 0.1]
        out[i + 7:i + 10, 1] += [0.4, -0.25, 0.1]

    out /= np.max(np.abs(out)) / 0.7
    return out.astype(np.float32)


def energy_db(signal, reference):
    e = float(np.sum(np.square(signal, dtype=np.float64)))
    r = float(np.sum(np.square(reference, dtype=np.float64)))
    if e == 0.0:
        return -np.inf
    return 10 * np.log10(e / r) if r > 0 else np.inf


def lag_samples(render, reference, max_lag):
    """Delay of render against reference (positive: render is late), from the cross-correlation
    peak of the channel sums."""
    a = render.astype(np.float64).sum(axis=1)
    b = reference.astype(np.float64).sum(axis=1)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    c = np.fft.irfft(np.fft.rfft(a, n) * np.conj(np.fft.rfft(b, n)), n)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    values = np.concatenate([c[:max_lag + 1], c[n - max_lag:]])
    return int(lags[np.argmax(np.abs(values))])
