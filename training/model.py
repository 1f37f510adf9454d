"""The separation network: a small 2-D convolutional U-Net that predicts a magnitude mask.

Input and output follow the engine's tensor layout (B, 4, T, 2048): real/imaginary planes of the
left channel, then of the right. The network sees log magnitudes normalised by the segment's
mean magnitude (nothing outside the model normalises the level), works at a quarter of the
frequency resolution after a patchifying stem, and returns mask * mixture spectrum, so phase
comes from the mixture and the vocal can never exceed the mix in any bin.
"""
import torch
from torch import nn


def norm(ch):
    return nn.GroupNorm(min(4, ch // 4) or 1, ch)


def masked_group_norm(x, active, gn):
    """GroupNorm whose statistics come only from the frames marked in ``active`` (B, 1, T, 1).

    At the start of a stream most of the segment is still zero; with plain GroupNorm those frames
    dilute the statistics and the music's features come out scaled differently from the steady
    state. With every frame active this equals ``gn(x)``.

    The mask varies only with time, so the sums over frequency come first and the mask touches
    only the small per-frame sums; the full-size tensor is then written once by a per-channel
    scale and shift. Fewer full-size passes than centring before the variance (a few per cent off
    the exported model's run time)."""
    if x.dtype == torch.float16:
        # Mixed precision on a GPU: sums of squares over 512 bins overflow half precision, so the
        # statistics are taken in float32. (A Python branch: the exported float32 graph is unchanged.)
        return masked_group_norm(x.float(), active, gn).half()
    b, c, t, f = x.shape
    g = gn.num_groups
    per_frame = torch.cat([x.sum(dim=3, keepdim=True), (x * x).sum(dim=3, keepdim=True)], dim=3) * active
    sums = per_frame.reshape(b, g, c // g * t, 2).sum(dim=2)
    count = active.sum(dim=(1, 2, 3)).reshape(b, 1) * (c // g * f)
    mean = sums[:, :, 0] / count
    var = torch.clamp(sums[:, :, 1] / count - mean * mean, min=0.0)
    inv = torch.rsqrt(var + gn.eps).reshape(b, g, 1)
    scale = gn.weight.reshape(1, g, c // g) * inv
    shift = gn.bias.reshape(1, g, c // g) - mean.reshape(b, g, 1) * scale
    return x * scale.reshape(b, c, 1, 1) + shift.reshape(b, c, 1, 1)


class ConvBlock(nn.Sequential):
    def __init__(self, cin, cout, kernel=(3, 3), stride=(1, 1), dilation=(1, 1)):
        pad = tuple(d * (k - 1) // 2 for k, d in zip(kernel, dilation))
        super().__init__(nn.Conv2d(cin, cout, kernel, stride, pad, dilation, bias=False),
                         norm(cout), nn.ReLU(inplace=True))

    def forward(self, x, active=None):
        conv, gn, act = self
        x = conv(x)
        return act(gn(x) if active is None else masked_group_norm(x, active, gn))


class TimeAttention(nn.Module):
    """Self-attention along time at every frequency position of the bottleneck, so each frame can
    draw on the whole segment (the convolutions reach about 0.8 s either side).

    Frames that hold no signal (the zero front of a segment at the start of a stream) are masked
    out as keys. The output projection starts at zero, so a new branch leaves a trained net's
    output unchanged until it has learnt something."""

    def __init__(self, ch, heads):
        super().__init__()
        self.heads = heads
        self.norm = nn.LayerNorm(ch)
        self.qkv = nn.Linear(ch, 3 * ch)
        self.out = nn.Linear(ch, ch)
        nn.init.zeros_(self.out.weight)
        nn.init.zeros_(self.out.bias)

    def forward(self, h, active=None):
        b, c, t, f = h.shape
        d = c // self.heads
        x = h.permute(0, 3, 2, 1).reshape(b * f, t, c)
        q, k, v = self.qkv(self.norm(x)).reshape(b * f, t, 3, self.heads, d).permute(2, 0, 3, 1, 4).unbind(0)
        logits = torch.matmul(q, k.transpose(2, 3)) * (d ** -0.5)
        if active is not None:
            keys = active.reshape(b, 1, 1, t).expand(b, f, 1, t).reshape(b * f, 1, 1, t)
            logits = logits + (keys - 1.0) * 1e4
        o = torch.matmul(torch.softmax(logits, dim=3), v).permute(0, 2, 1, 3).reshape(b * f, t, c)
        return h + self.out(o).reshape(b, f, t, c).permute(0, 3, 2, 1)


def run_blocks(blocks, x, active):
    for block in blocks:
        x = block(x, active)
    return x


def frames_active(x):
    """(B, 1, T, 1): 1 for frames holding signal; every frame when none does (silence)."""
    level = (x * x).sum(dim=(1, 3), keepdim=True)
    active = (level > 0).float()
    none = (active.sum(dim=2, keepdim=True) == 0).float()
    return torch.maximum(active, none)


def per_plane(m):
    """A per-channel (B, 2, T, F) mask for the (B, 4, T, F) re/im planes: each channel's twice.
    Slices and a concatenation rather than repeat_interleave, whose export with a symbolic time
    axis (PyTorch 1.13) builds a loop that broadcasts the wrong axis."""
    left, right = m[:, 0:1], m[:, 1:2]
    return torch.cat([left, left, right, right], dim=1)


def pool_time(active, st):
    if st == 1:
        return active
    b, _, t, _ = active.shape
    return active.reshape(b, 1, t // st, st, 1).amax(dim=3)


def space_to_depth(x, st, sf):
    """(B, C, T, F) -> (B, C*st*sf, T/st, F/sf): strided downsampling without strided convolutions
    (whose backward pass is slow on the CPU)."""
    b, c, t, f = x.shape
    x = x.reshape(b, c, t // st, st, f // sf, sf).permute(0, 1, 3, 5, 2, 4)
    return x.reshape(b, c * st * sf, t // st, f // sf)


def depth_to_space(x, st, sf):
    """Inverse of space_to_depth."""
    b, c, t, f = x.shape
    x = x.reshape(b, c // (st * sf), st, sf, t, f).permute(0, 1, 4, 2, 5, 3)
    return x.reshape(b, c // (st * sf), t * st, f * sf)


class Down(nn.Module):
    def __init__(self, cin, cout, st, sf):
        super().__init__()
        self.st, self.sf = st, sf
        self.conv = ConvBlock(cin * st * sf, cout, kernel=(1, 1))

    def forward(self, x, active=None):
        return self.conv(space_to_depth(x, self.st, self.sf), active)


class Up(nn.Module):
    def __init__(self, cin, cout, st, sf):
        super().__init__()
        self.st, self.sf = st, sf
        self.conv = ConvBlock(cin, cout * st * sf, kernel=(1, 1))

    def forward(self, x, active=None):
        return depth_to_space(self.conv(x, active), self.st, self.sf)


class Separator(nn.Module):
    """U-Net over (time, frequency).

    channels: widths of the levels; level 0 runs at 2048/``stem`` bins, the stem folding ``stem``
    neighbouring bins into channels so the fine harmonic structure is kept.
    time_down: per level transition, whether time is halved as well as frequency.
    enc_blocks: convolutions per encoder level (default ``blocks`` everywhere); the stem already
    convolves at level 0, where every convolution is the most expensive.
    The mask is produced at level-0 resolution with ``stem`` values per position and unfolded to
    full resolution, so no convolution runs on all 2048 bins.
    """

    def __init__(self, channels=(16, 24, 32, 48), time_down=(False, True, True), stem=4,
                 blocks=1, bottleneck_dilations=(2, 4), enc_blocks=None, masked_norm=False,
                 context_heads=0):
        super().__init__()
        self.masked_norm = masked_norm
        self.time_steps = [2 if d else 1 for d in time_down]
        c0 = channels[0]
        self.stem_factor = stem
        self.stem = ConvBlock(2 * stem, c0)
        self.enc = nn.ModuleList()
        self.down = nn.ModuleList()
        self.up = nn.ModuleList()
        self.dec = nn.ModuleList()
        enc_blocks = enc_blocks or (blocks,) * len(channels)
        for i, c in enumerate(channels):
            self.enc.append(nn.Sequential(*[ConvBlock(c, c) for _ in range(enc_blocks[i])]))
            if i + 1 < len(channels):
                st = 2 if time_down[i] else 1
                self.down.append(Down(c, channels[i + 1], st, 2))
                self.up.append(Up(channels[i + 1], c, st, 2))
                self.dec.append(nn.Sequential(*[ConvBlock(c, c) for _ in range(blocks)]))
        cb = channels[-1]
        self.bottleneck = nn.Sequential(*[ConvBlock(cb, cb, kernel=(3, 3), dilation=(d, 1))
                                          for d in bottleneck_dilations])
        self.head = nn.Conv2d(c0 + 2 * stem, 2 * stem, (3, 3), padding=(1, 1))
        self.context = TimeAttention(cb, context_heads) if context_heads else None

    def features(self, x):
        re, im = x[:, 0::2], x[:, 1::2]
        mag = torch.sqrt(re * re + im * im)
        # Mean magnitude over the frames that hold signal: at the start of a stream most of the
        # segment is still zero, and those frames must not make the music look louder.
        frame_level = mag.mean(dim=(1, 3), keepdim=True)
        active = (frame_level > 1e-10).float().sum(dim=(1, 2, 3), keepdim=True)
        scale = frame_level.sum(dim=(1, 2, 3), keepdim=True) / (active + 1e-3) + 1e-8
        return torch.log(mag / scale + 1e-3)

    def mask(self, x):
        active = [frames_active(x)] if self.masked_norm else [None]
        for st in self.time_steps:
            active.append(None if active[-1] is None else pool_time(active[-1], st))
        f = space_to_depth(self.features(x), 1, self.stem_factor)
        h = self.stem(f, active[0])
        skips = []
        for i, enc in enumerate(self.enc):
            h = run_blocks(enc, h, active[i])
            if i < len(self.down):
                skips.append(h)
                h = self.down[i](h, active[i + 1])
        h = h + run_blocks(self.bottleneck, h, active[-1])
        if self.context is not None:
            h = self.context(h, active[-1])
        for i in reversed(range(len(self.up))):
            h = self.up[i](h, active[i + 1])
            h = run_blocks(self.dec[i], h + skips[i], active[i])
        m = self.head(torch.cat([h, f], dim=1))
        return torch.sigmoid(depth_to_space(m, 1, self.stem_factor))

    def forward(self, x):
        m = self.mask(x)
        return x * per_plane(m)


def swap_channels(x):
    """(B, 4, T, F) with the left and right channel's planes exchanged."""
    return torch.cat([x[:, 2:4], x[:, 0:2]], dim=1)


def _smooth(p, frames, bins):
    """Box average of (B, C, T, F) power over ``frames`` x ``bins`` neighbours (same size out)."""
    if frames == 1 and bins == 1:
        return p
    b, c, t, f = p.shape
    q = nn.functional.avg_pool2d(p.reshape(b * c, 1, t, f), (frames, bins), stride=1,
                                 padding=(frames // 2, bins // 2), count_include_pad=False)
    return q.reshape(b, c, t, f)


def wiener_refine(x, mask, iterations=1, frames=1, bins=1, spatial=False, gain=False, cov_frames=None,
                  eps=1e-10):
    """Vocal spectrum from the network's magnitude mask, refined with the mixture's two channels.

    The masked estimates give each source's power per channel, frame and bin; smoothed over a few
    neighbours they give soft masks again (a Wiener filter on the network's estimates). With
    ``spatial`` the two channels are filtered jointly: each source gets a 2x2 inter-channel
    covariance per bin, averaged over the segment's frames, and the vocal is the multichannel
    Wiener estimate v R_v (v R_v + a R_a)^-1 x, which can use where a source sits in the stereo
    image. Iterating re-estimates the powers from the refined spectra (no learning involved).
    """
    xr, xi = x[:, 0::2], x[:, 1::2]  # (B, 2, T, F): channel planes
    px = xr * xr + xi * xi
    if not spatial:
        v, a = mask * mask * px, (1 - mask) ** 2 * px
        for _ in range(iterations):
            vs, as_ = _smooth(v, frames, bins), _smooth(a, frames, bins)
            m = vs / (vs + as_ + eps)
            v, a = m * m * px, (1 - m) ** 2 * px
        return x * per_plane(m)
    # Source spectra as (re, im) per channel. With ``gain`` the mask is read as the Wiener gain
    # v / (v + a) it was trained to approximate: the sources get the powers m |x|^2 and
    # (1 - m) |x|^2, so without spatial information the filter gives the mask back unchanged.
    if gain:
        g = torch.sqrt(mask)
        vr, vi = g * xr, g * xi
        h = torch.sqrt(torch.clamp(1 - mask, min=0.0))
        ar, ai = h * xr, h * xi
    else:
        vr, vi = mask * xr, mask * xi
        ar, ai = xr - vr, xi - vi
    for it in range(iterations):
        if it > 0:
            ar, ai = xr - vr, xi - vi
        stats = []
        for sr, si in ((vr, vi), (ar, ai)):
            pw = sr * sr + si * si                       # (B, 2, T, F)
            power = _smooth(pw.mean(dim=1, keepdim=True), frames, bins)  # (B, 1, T, F)
            # Covariance over frames, normalised by the power so it holds only the spatial shape.
            w = 1.0 / (pw.mean(dim=1, keepdim=True) + eps)
            if cov_frames:
                over = lambda q: _smooth(q, cov_frames, 1)
            else:
                over = lambda q: q.mean(dim=2, keepdim=True)
            r11 = over(pw[:, 0:1] * w)
            r22 = over(pw[:, 1:2] * w)
            r12r = over((sr[:, 0:1] * sr[:, 1:2] + si[:, 0:1] * si[:, 1:2]) * w)
            r12i = over((si[:, 0:1] * sr[:, 1:2] - sr[:, 0:1] * si[:, 1:2]) * w)
            stats.append((power, r11, r22, r12r, r12i))
        (pv, v11, v22, v12r, v12i), (pa, a11, a22, a12r, a12i) = stats
        # Sigma = pv Rv + pa Ra (Hermitian 2x2), vocal = pv Rv Sigma^-1 x.
        load = eps + 1e-6 * (pv + pa)
        s11 = pv * v11 + pa * a11 + load
        s22 = pv * v22 + pa * a22 + load
        s12r, s12i = pv * v12r + pa * a12r, pv * v12i + pa * a12i
        det = s11 * s22 - (s12r * s12r + s12i * s12i)
        # Sigma^-1 x = [s22 x1 - s12 x2, -conj(s12) x1 + s11 x2] / det
        x1r, x1i, x2r, x2i = xr[:, 0:1], xi[:, 0:1], xr[:, 1:2], xi[:, 1:2]
        y1r = (s22 * x1r - (s12r * x2r - s12i * x2i)) / det
        y1i = (s22 * x1i - (s12r * x2i + s12i * x2r)) / det
        y2r = (s11 * x2r - (s12r * x1r + s12i * x1i)) / det
        y2i = (s11 * x2i - (s12r * x1i - s12i * x1r)) / det
        # vocal = pv * Rv y, Rv = [[v11, v12], [conj(v12), v22]]
        o1r = pv * (v11 * y1r + v12r * y2r - v12i * y2i)
        o1i = pv * (v11 * y1i + v12r * y2i + v12i * y2r)
        o2r = pv * (v12r * y1r + v12i * y1i + v22 * y2r)
        o2i = pv * (v12r * y1i - v12i * y1r + v22 * y2i)
        vr, vi = torch.cat([o1r, o2r], dim=1), torch.cat([o1i, o2i], dim=1)
    return torch.stack([vr[:, 0], vi[:, 0], vr[:, 1], vi[:, 1]], dim=1)


class Refined(nn.Module):
    """A separator's mask, optionally averaged with the mask of the channel-swapped mixture and
    refined by ``wiener_refine``. Holds the separator's parameters under the same names, so
    exported weights load into either."""

    def __init__(self, swap=False, wiener=None, **design):
        super().__init__()
        self.net = Separator(**design)
        self.swap, self.wiener = swap, wiener

    def load_state_dict(self, state, strict=True):
        return self.net.load_state_dict(state, strict)

    def state_dict(self, *args, **kwargs):
        return self.net.state_dict(*args, **kwargs)

    def features(self, x):
        return self.net.features(x)

    def forward(self, x):
        if self.swap:
            both = self.net.mask(torch.cat([x, swap_channels(x)], dim=0))
            b = x.shape[0]
            m = 0.5 * (both[:b] + torch.flip(both[b:], dims=[1]))
        else:
            m = self.net.mask(x)
        if self.wiener is None:
            return x * per_plane(m)
        return wiener_refine(x, m, **self.wiener)


DESIGNS = {
    "A": dict(channels=(16, 24, 32, 48), time_down=(False, True, True)),
    "B": dict(channels=(12, 24, 32, 48, 64), time_down=(False, True, True, True)),
    "C": dict(channels=(16, 32, 48, 64), time_down=(True, True, True), blocks=2),
    # A's cost moved from the full-resolution level to two deeper, wider levels: about 8x the
    # parameters for about 1.4x the multiply-adds.
    "D": dict(channels=(16, 24, 48, 96, 128), time_down=(False, True, True, True),
              enc_blocks=(0, 1, 1, 1, 1)),
    # A with normalisation statistics taken only from the frames that hold signal; takes A's
    # weights unchanged (with every frame active it computes exactly what A computes).
    "F": dict(channels=(16, 24, 32, 48), time_down=(False, True, True), masked_norm=True),
    # D with normalisation statistics taken only from the frames that hold signal.
    "E": dict(channels=(16, 24, 48, 96, 128), time_down=(False, True, True, True),
              enc_blocks=(0, 1, 1, 1, 1), masked_norm=True),
    # F with self-attention along time over the whole segment at the bottleneck; takes F's
    # weights and adds the attention branch (``context.*``), which starts as an identity.
    "G": dict(channels=(16, 24, 32, 48), time_down=(False, True, True), masked_norm=True,
              context_heads=4),
}

# Parameters a design adds to the one it extends, which start at their initial values.
NEW_BRANCHES = {"G": ("context.",)}


# Run-time refinements of a trained separator (no parameters of their own): "<design>+<name>".
REFINEMENTS = {
    "swap": dict(swap=True),
    "pw": dict(wiener=dict(iterations=1)),
    "pw3": dict(wiener=dict(iterations=1, frames=3, bins=3)),
    "mwf": dict(wiener=dict(iterations=1, spatial=True)),
    "mwf2": dict(wiener=dict(iterations=2, spatial=True)),
    "mwf3": dict(wiener=dict(iterations=1, frames=3, bins=3, spatial=True)),
    "mwfg": dict(wiener=dict(iterations=1, spatial=True, gain=True)),
    "mwfg2": dict(wiener=dict(iterations=2, spatial=True, gain=True)),
    "mwfgl": dict(wiener=dict(iterations=1, spatial=True, gain=True, cov_frames=17)),
}


def build(design):
    base, _, refine = design.partition("+")
    if refine:
        return Refined(**REFINEMENTS[refine], **DESIGNS[base])
    return Separator(**DESIGNS[base])


def param_count(model):
    return sum(p.numel() for p in model.parameters())
