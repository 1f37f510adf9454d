"""One training step's gradients under torchrun, saved by the first process:

    python3 -m torch.distributed.run --standalone --nproc_per_node 2 -m training.tests.ddp_grads \
        OUT.pt FORMAT:PATH CACHE BATCH

Every process takes its share of the batch (train.shard) through the training loop's own pieces;
DistributedDataParallel averages the gradients, which test_training compares with one process
taking the whole batch.
"""
import sys

import torch

from .. import distributed, train
from ..example_pools import Remixer
from ..dataset_layouts import open_dataset
from ..framing import blackman_window
from ..model import build

FRAMES = 16


def gradients(ctx, dataset_arg, cache, batch, seed=0):
    """{parameter name: gradient} of one step over ``batch`` examples per process."""
    torch.manual_seed(seed)
    model = build("F")
    net = ctx.wrap(model)
    remixer = Remixer(None, FRAMES, start_of_stream=0.5, datasets=[open_dataset(dataset_arg, cache, decode=False)])
    drawn = {k: torch.from_numpy(v) for k, v in remixer.draw(seed, 0, train.shard(ctx, batch)).items()}
    loss = train.forward_loss(net, drawn, torch.from_numpy(blackman_window()), train.LOSSES["sdr"])
    loss.backward()
    return {name: p.grad.clone() for name, p in model.named_parameters()}


def main():
    out, dataset_arg, cache, batch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    ctx = distributed.setup("cpu")
    torch.set_num_threads(1)
    grads = gradients(ctx, dataset_arg, cache, batch)
    if ctx.is_main:
        torch.save(grads, out)
    ctx.close()


if __name__ == "__main__":
    main()
