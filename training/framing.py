"""The engine's STFT layout and streaming framing, reproduced in numpy/torch.

Window: periodic Blackman evaluated in single precision. Frames: 4096 samples, hop 1024,
raw unscaled FFT, bins 0..2047 (Nyquist dropped). The engine puts 4096 reflected samples in
front of the stream, slides a 256-frame segment (``frames``: a shorter one, as in the Live
setting) by d frames per network run and keeps from each run only the frames that had at least
one later frame in that run (``release``, for studies of other rules: at least that many later
frames); the back end is weighted
overlap-add with the same window, divided by the running sum of squared windows.
"""
import numpy as np
import torch

N_FFT = 4096
HOP = 1024
FRAMES = 256
BINS = N_FFT // 2


def blackman_window(n=N_FFT):
    """Periodic Blackman window with the engine's single-precision numerics."""
    c = np.float32(2.0 * np.pi / float(np.float32(n)))
    c2 = np.float32(c + c)
    k = np.arange(n, dtype=np.float32)
    w = (np.cos(c * k, dtype=np.float32) * np.float32(-0.5) + np.float32(0.42)) \
        + np.cos(c2 * k, dtype=np.float32) * np.float32(0.08)
    return w.astype(np.float32)


def stft_frames(x, window):
    """(C, L) float -> (C, F, BINS) complex64 frames starting every HOP samples (no padding)."""
    n = (x.shape[1] - N_FFT) // HOP + 1
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(n)[:, None]
    frames = x[:, idx].astype(np.float32) * window
    return np.fft.rfft(frames, axis=-1)[..., :BINS].astype(np.complex64)


def torch_stft(x, window):
    """Batched torch version for training: (B, L) -> (B, F, BINS) complex."""
    spectrum = torch.stft(x, N_FFT, HOP, window=window, center=False, return_complex=True)
    return spectrum[:, :BINS, :].transpose(1, 2)


def to_tensor(spectrum):
    """(2, F, BINS) complex -> network layout (4, F, BINS): re/im of left, re/im of right."""
    return np.stack([spectrum[0].real, spectrum[0].imag, spectrum[1].real, spectrum[1].imag]).astype(np.float32)


def from_tensor(t):
    return np.stack([t[0] + 1j * t[1], t[2] + 1j * t[3]])


def run_schedule(n_frames, d):
    """Newest frame index of every network run when the segment slides by d frames per run.

    The first run sees one frame more (its input is not cut by a hop), later runs d new frames,
    the last run whatever remains.
    """
    newest = [min(d, n_frames - 1)]
    while newest[-1] < n_frames - 1:
        newest.append(min(newest[-1] + d, n_frames - 1))
    return newest


def plan_runs(n_frames, d, release=1, frames=FRAMES):
    """(newest frame, first kept frame, last kept frame) of every network run.

    Frame f is kept from the first run in which at least ``release`` later frames are present (the
    engine's rule is ``release=1``); the last run keeps everything left (end of stream). A run may
    keep nothing (first kept > last kept) while the first frames still wait for their later ones.
    """
    if not 1 <= d < frames:
        raise ValueError(f"d = {d} new frames per run needs 1 <= d < {frames} (the segment's frames)")
    if not 1 <= release <= frames - d:
        # A frame waiting for more later frames than the segment holds after d new ones would
        # slide out of the segment before it is kept.
        raise ValueError(f"release {release} needs 1 <= release <= {frames - d} with d = {d} "
                         f"and a {frames}-frame segment")
    plan, done = [], 0
    newest = run_schedule(n_frames, d)
    for i, e in enumerate(newest):
        upto = e if i == len(newest) - 1 else e - release
        plan.append((e, done, upto))
        done = max(done, upto + 1)
    return plan


def separate_streaming(mixture, net, d=253, window=None, release=1, frames=FRAMES):
    """Vocal estimate of a (2, L) mixture through the engine's framing (``release``: plan_runs)
    with segments of ``frames`` frames.

    ``net`` maps a (1, 4, frames, BINS) float32 array to the same shape (the vocal spectrum).
    Returns the (2, L) vocal signal; the instrumental is mixture - vocal. The end of the signal
    is padded with N zeros so that every sample is covered by complete frames.
    """
    window = blackman_window() if window is None else window
    length = mixture.shape[1]
    padded = np.concatenate([mixture[:, 1:N_FFT + 1][:, ::-1], mixture,
                             np.zeros((2, N_FFT), mixture.dtype)], axis=1)
    spectrum = stft_frames(padded, window)
    out = np.zeros_like(spectrum)
    for newest, lo_keep, hi_keep in plan_runs(spectrum.shape[1], d, release, frames):
        if hi_keep < lo_keep:
            continue  # its output would be thrown away
        first = newest - frames + 1
        segment = np.zeros((2, frames, BINS), np.complex64)
        lo = max(first, 0)
        segment[:, lo - first:] = spectrum[:, lo:newest + 1]
        vocal = from_tensor(net(to_tensor(segment)[None])[0])
        out[:, lo_keep:hi_keep + 1] = vocal[:, lo_keep - first:hi_keep - first + 1]
    return overlap_add(out, window)[:, N_FFT:N_FFT + length]


def overlap_add(spectrum, window):
    """Weighted overlap-add of (C, F, BINS) frames; divided by the running window-square sum."""
    c, n, _ = spectrum.shape
    full = np.concatenate([spectrum, np.zeros((c, n, 1), spectrum.dtype)], axis=-1)
    frames = np.fft.irfft(full, n=N_FFT, axis=-1) * window.astype(np.float64)
    length = (n - 1) * HOP + N_FFT
    y = np.zeros((c, length))
    norm = np.zeros(length)
    w2 = (window * window).astype(np.float64)
    for j in range(n):
        y[:, j * HOP:j * HOP + N_FFT] += frames[:, j]
        norm[j * HOP:j * HOP + N_FFT] += w2
    # The engine releases sample blocks as soon as their frames are in: the tail after the last
    # frame has only partial sums, exactly as here.
    ok = norm > 1.1754944e-38
    y[:, ok] /= norm[ok]
    return y


def usdr(reference, estimate):
    """Utterance SDR in dB over all channels: 10 log10(sum s^2 / sum (s - s_hat)^2)."""
    num = np.sum(np.square(reference, dtype=np.float64))
    den = np.sum(np.square(reference - estimate, dtype=np.float64))
    return 10.0 * np.log10((num + 1e-12) / (den + 1e-12))
