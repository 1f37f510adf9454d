"""Scores validation songs through the built command-line separator and compares its stems with
this package's emulation of the engine (same model, run in ONNX Runtime):

    /usr/bin/python3 -m training.cli_check --cli build/marlune-separate --model models/separator.onnx

The CLI embeds the model it was built with, so pass the same file. Agreement is reported as the
SDR of the CLI's vocal stem against the emulated one (over 100 dB: identical up to rounding).
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
import soundfile as sf

from .evaluate import OrtNet, validation_songs
from .framing import separate_streaming, usdr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--songs", type=int, default=14)
    args = ap.parse_args()
    net = OrtNet(args.model)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, vocals, acc in validation_songs()[:args.songs]:
            mix = vocals + acc
            wav = os.path.join(tmp, "mix.wav")
            sf.write(wav, mix.T, 44100, subtype="FLOAT")
            subprocess.run([args.cli, "-q", "--overwrite", "--bits", "32f", "-o", os.path.join(tmp, "out"), wav],
                           check=True)
            cli_v = sf.read(os.path.join(tmp, "out", "mix", "vocals.wav"), dtype="float32", always_2d=True)[0].T
            cli_i = sf.read(os.path.join(tmp, "out", "mix", "instrumental.wav"), dtype="float32", always_2d=True)[0].T
            emu_v = separate_streaming(mix, net, 253)
            row = (name, usdr(emu_v, cli_v), usdr(vocals, cli_v), usdr(acc, cli_i), usdr(vocals, emu_v),
                   usdr(acc, mix - emu_v))
            rows.append(row)
            print("{:45s} agreement {:6.1f} dB | CLI vocals {:6.2f} instr {:6.2f} | emulated vocals {:6.2f} instr {:6.2f}"
                  .format(*row), flush=True)
    net.close()
    r = np.array([x[1:] for x in rows])
    print("median: agreement {:.1f} dB | CLI vocals {:.2f} instr {:.2f} | emulated vocals {:.2f} instr {:.2f}"
          .format(*np.median(r, axis=0)))


if __name__ == "__main__":
    main()
