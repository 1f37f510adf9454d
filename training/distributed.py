"""The device and the process group of one training process.

Started plainly (``python3 -m training.train``) a run is one process on one device. Started by
PyTorch's launcher (``torchrun``, the same as ``python3 -m torch.distributed.run``), which sets
RANK, WORLD_SIZE, LOCAL_RANK and LOCAL_WORLD_SIZE, every process joins one group (NCCL between
GPUs, Gloo between CPU processes) and takes the GPU of its local rank; DistributedDataParallel
averages the gradients.
"""
import os
from datetime import timedelta

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

# Validation runs on the first process only while the others wait in the next collective call;
# on long songs it can take longer than the default half hour.
GROUP_TIMEOUT = timedelta(hours=2)


def pick_device(choice, local_rank):
    """torch.device for ``--device auto|cpu|cuda`` (cuda covers ROCm builds, which use the same API)."""
    if choice == "cpu" or (choice == "auto" and not torch.cuda.is_available()):
        return torch.device("cpu")
    if not torch.cuda.is_available():
        raise SystemExit("--device cuda: PyTorch sees no GPU (a CPU-only build, or no driver)")
    per_machine = int(os.environ.get("LOCAL_WORLD_SIZE", "1"))
    if per_machine > torch.cuda.device_count():
        raise SystemExit(f"{per_machine} processes on this machine but {torch.cuda.device_count()} GPUs: "
                         "start one process per GPU (--nproc_per_node)")
    return torch.device("cuda", local_rank)


class Context:
    """Rank, number of processes and device of this process, and the few collective steps the
    training loop takes besides the gradient averaging."""

    def __init__(self, rank=0, world=1, local_rank=0, device=torch.device("cpu")):
        self.rank, self.world, self.local_rank, self.device = rank, world, local_rank, device

    @property
    def is_main(self):
        return self.rank == 0

    @property
    def is_local_main(self):
        return self.local_rank == 0

    @property
    def distributed(self):
        return self.world > 1

    def wrap(self, model):
        if not self.distributed:
            return model
        ids = [self.device.index] if self.device.type == "cuda" else None
        return DistributedDataParallel(model, device_ids=ids)

    def barrier(self):
        if not self.distributed:
            return
        if self.device.type == "cuda":
            dist.barrier(device_ids=[self.device.index])
        else:
            dist.barrier()

    def broadcast(self, obj, src=0):
        """Process ``src``'s ``obj`` in every process."""
        if not self.distributed:
            return obj
        box = [obj]
        dist.broadcast_object_list(box, src=src)
        return box[0]

    def highest(self, value):
        """The rank whose ``value`` is the highest (the lowest such rank on a tie)."""
        if not self.distributed:
            return 0
        values = [None] * self.world
        dist.all_gather_object(values, value)
        return max(range(self.world), key=lambda r: (values[r], -r))

    def agree(self, loss, seconds):
        """(whether every process's loss is finite, their mean loss, the first process's clock).
        Steps are skipped, validated and ended together, by one decision for all."""
        finite = bool(torch.isfinite(loss))
        if not self.distributed:
            return finite, loss.item() if finite else float("nan"), seconds
        t = torch.tensor([0.0 if finite else 1.0, loss.item() if finite else 0.0,
                          seconds if self.is_main else 0.0], dtype=torch.float64, device=self.device)
        dist.all_reduce(t)
        bad, total, clock = t.tolist()
        return bad == 0, total / self.world if bad == 0 else float("nan"), clock

    def close(self):
        if self.distributed:
            dist.destroy_process_group()


def setup(device_choice="auto"):
    """This process's Context; joins the process group when started by torchrun with more than
    one process."""
    world = int(os.environ.get("WORLD_SIZE", "1"))
    rank = int(os.environ.get("RANK", "0"))
    local_rank = int(os.environ.get("LOCAL_RANK", "0"))
    device = pick_device(device_choice, local_rank)
    if device.type == "cuda":
        torch.cuda.set_device(device)
    if world > 1:
        dist.init_process_group("nccl" if device.type == "cuda" else "gloo", timeout=GROUP_TIMEOUT)
    return Context(rank, world, local_rank, device)
