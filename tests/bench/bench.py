#!/usr/bin/env python3
"""Speed of tavro-emu: emulated instructions per second of host processor time for named
workloads, the host time of a default kernel boot, and its processor time against qemu-mipsel's
for the same compute loop.

A single run of a workload lasts well under a second, so one run says little: every workload is
run again and again until it has had enough processor time (and a few runs at least), and the
median is printed with the quartiles of the runs around it. A workload is one entry of
WORKLOADS: an object with once(ctx), which runs it one time and returns its figures (with
"seconds", the processor time spent), and report(runs), which makes its line from all runs."""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys

END = re.compile(r"tavro-emu: restart after (\d+) instructions")


def fail(message):
    sys.exit("bench: " + message)


def timed(argv, expect_status):
    """The host processor time (user and system, start-up included) of one run of argv, and its
    standard error. Processor time, not wall time: on a busy machine the wall time also counts
    the time the run waited for a processor, which is what made single runs vary most."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(argv, capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    dt = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if p.returncode != expect_status:
        fail(f"{' '.join(argv)} ended with status {p.returncode}, not {expect_status}:\n{p.stderr}")
    return dt, p.stderr


def emu_run(ctx, image):
    """One run of a bare-metal image that ends with a restart: (instructions, seconds)."""
    dt, err = timed([ctx.emu, "--no-window", ctx.image(image)], 10)
    m = END.search(err)
    if not m:
        fail(f"{image} did not end with a restart:\n{err}")
    return int(m.group(1)), dt


def spread(values, centre):
    """Where the middle half of the runs lies: the quartiles, in percent off the median. Unlike
    the extremes they do not move with one run that another process slowed down."""
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return f"{100.0 * (q1 - centre) / centre:+5.1f}%/{100.0 * (q3 - centre) / centre:+5.1f}%"


class Rate:
    """Emulated instructions per host second for one bare-metal program."""

    def __init__(self, name, image):
        self.name, self.image = name, image

    def once(self, ctx):
        n, dt = emu_run(ctx, self.image)
        return {"insns": n, "seconds": dt, "rate": n / dt}

    def report(self, runs):
        rates = [r["rate"] for r in runs]
        med = statistics.median(rates)
        secs = statistics.median(r["seconds"] for r in runs)
        return (f"{self.name:<30} {med / 1e6:8.1f} M instructions/s  {spread(rates, med)}"
                f"  (median of {len(runs)} runs of {runs[0]['insns']} instructions,"
                f" {secs:.3f} s each)")


class AgainstQemu:
    """Processor time of the same loop under tavro-emu (bare metal) and qemu-mipsel (user mode),
    run in pairs so that both see the same machine load."""

    def __init__(self, name, image, user_image):
        self.name, self.image, self.user_image = name, image, user_image

    def once(self, ctx):
        _, t_emu = emu_run(ctx, self.image)
        t_qemu, _ = timed([ctx.qemu, ctx.image(self.user_image)], 0)
        return {"emu": t_emu, "qemu": t_qemu, "seconds": t_emu + t_qemu, "ratio": t_qemu / t_emu}

    def report(self, runs):
        ratios = [r["ratio"] for r in runs]
        med = statistics.median(ratios)
        how = f"{med:.2f} x faster" if med >= 1 else f"{1 / med:.2f} x slower"
        return (f"{self.name:<30} tavro-emu is {how} than qemu-mipsel  {spread(ratios, med)}"
                f"  (processor time, median of {len(runs)} pairs: tavro-emu"
                f" {statistics.median(r['emu'] for r in runs):.3f} s, qemu-mipsel"
                f" {statistics.median(r['qemu'] for r in runs):.3f} s)")


# A default boot ends in init's halt (status 0); images whose root cannot be mounted end in the
# panic (11), and a restart option restarts (10).
BOOT_END = re.compile(r"tavro-emu: (?:halt|restart|panic) after (\d+) instructions")
BOOT_GOAL = 0.020  # seconds of host time


class Boot:
    """A default boot of the kernel as `make run` does it, serial output discarded."""

    name = "default boot host time"

    def once(self, ctx):
        if not ctx.kernel:
            fail("--kernel is needed for the boot workload")
        argv = [ctx.emu, "--no-window", ctx.kernel, "--serial-out", "/dev/null"]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.run(argv, capture_output=True, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        m = BOOT_END.search(p.stderr)
        if p.returncode not in (0, 10, 11) or not m:
            fail(f"booting {ctx.kernel} did not end with a halt, restart or panic:\n{p.stderr}")
        dt = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return {"insns": int(m.group(1)), "seconds": dt}

    def report(self, runs):
        secs = [r["seconds"] for r in runs]
        med = statistics.median(secs)
        return (f"{self.name:<30} {med:8.4f} s  {spread(secs, med)}  ({med / BOOT_GOAL:.2f} of"
                f" the {BOOT_GOAL} s goal; median of {len(runs)} boots of"
                f" {runs[0]['insns']} instructions)")


FIGURE = re.compile(r"# bench: (\S+) (\d+)$")


class KernelPaths:
    """The kernel-path figures that the bench image prints as "# bench: NAME INSTRUCTIONS"
    lines on its serial log, in emulated instructions per round: exact, so one run is enough."""

    name = "kernel paths"

    def once(self, ctx):
        if not ctx.kernel_bench:
            fail("--kernel-bench is needed for the kernel-path figures")
        dt, _ = timed([ctx.emu, "--no-window", ctx.kernel_bench, "--serial-out", ctx.serial], 0)
        with open(ctx.serial, encoding="utf-8", errors="replace") as f:
            figures = [m.groups() for m in map(FIGURE.search, f.read().splitlines()) if m]
        if not figures:
            fail(f"{ctx.kernel_bench} printed no figures")
        return {"figures": figures, "seconds": dt}

    # Figures also given as a ratio to another one: (figure, yardstick, how many yardsticks make
    # the floor, what the floor is).
    RATIOS = [("fbcon_draw_screen", "fb_copy_visible", 1, "a plain copy of the visible frame memory"),
              ("fbcon_scroll_line", "fb_copy_visible", 1, "a plain copy of the visible frame memory"),
              # A KiB sent and received is copied twice: from the sender, to the reader.
              ("tcp_transfer_per_kib", "copy_user_4k", 2 / 4, "two user copies of a KiB")]

    def report(self, runs):
        lines = [f"{self.name} (emulated instructions per round)"]
        lines += [f"    {name:<36} {int(n):8d}" for name, n in runs[0]["figures"]]
        got = {name: int(n) for name, n in runs[0]["figures"]}
        for fig, base, scale, what in self.RATIOS:
            if got.get(fig) and got.get(base):
                lines.append(f"    {fig:<36} {got[fig] / (got[base] * scale):8.2f} x {what}")
        return "\n".join(lines)

    # One run: the figures do not vary.
    min_runs = max_runs = 1


class InitrdUnpack:
    """The boot's unpack of the built-in RAM-disk image: the bench image's figure (emulated
    instructions per KiB of output, from its "# bench: initrd_unpack_per_kib" line) per output
    byte, against host zlib's for the same stream: host_gunzip under callgrind, which counts the
    instructions inside its unpack alone. Both are exact, so one run is enough."""

    name = "initrd unpack"
    FIGURE = "initrd_unpack_per_kib"
    COLLECTED = re.compile(r"Collected : (\d+)")

    def once(self, ctx):
        if not ctx.kernel_bench or not ctx.host_gunzip or not ctx.ramdisk:
            fail("--kernel-bench, --host-gunzip and --ramdisk are needed for the unpack figure")
        dt, _ = timed([ctx.emu, "--no-window", ctx.kernel_bench, "--serial-out", ctx.serial], 0)
        with open(ctx.serial, encoding="utf-8", errors="replace") as f:
            found = [m.groups() for m in map(FIGURE.search, f.read().splitlines()) if m]
        per_kib = [int(n) for name, n in found if name == self.FIGURE]
        if not per_kib or not per_kib[0]:
            fail(f"{ctx.kernel_bench} printed no {self.FIGURE} figure")
        run = {"kernel": per_kib[0] / 1024, "seconds": dt, "host": None,
               "stream": os.path.basename(ctx.ramdisk)}
        if not ctx.valgrind:
            return run
        out = os.path.join(ctx.dir, "host_gunzip.callgrind")
        p = subprocess.run([ctx.valgrind, "--tool=callgrind", "--toggle-collect=unpack",
                            f"--callgrind-out-file={out}", ctx.host_gunzip, ctx.ramdisk],
                           capture_output=True, text=True)
        m = self.COLLECTED.search(p.stderr)
        if p.returncode != 0 or not m or not p.stdout.strip().isdigit():
            fail(f"host_gunzip under callgrind failed:\n{p.stderr}")
        run["host"] = int(m.group(1)) / int(p.stdout)
        run["bytes"] = int(p.stdout)
        return run

    def report(self, runs):
        r = runs[0]
        line = (f"{self.name:<30} {r['kernel']:8.2f} emulated instructions per output byte"
                f" ({r['stream']})")
        if r["host"] is None:
            return line + "; host zlib's figure needs valgrind"
        return (line + f"; host zlib {r['host']:.2f} host instructions per byte on the same"
                f" {r['bytes']} bytes ({r['kernel'] / r['host']:.2f} x)")

    min_runs = max_runs = 1


WORKLOADS = [
    Rate("register-only loop", "alu_loop.elf"),
    Rate("load/store and call loop", "call_loop.elf"),
    Rate("user-mode syscall+eret loop", "syscall_loop.elf"),
    Rate("compute loop", "compute.elf"),
    AgainstQemu("compute loop, qemu-mipsel", "compute.elf", "compute_user.elf"),
    Boot(),
    KernelPaths(),
    InitrdUnpack(),
]


class Context:
    def __init__(self, args):
        self.emu, self.qemu, self.dir, self.kernel = args.emu, args.qemu, args.dir, args.kernel
        self.kernel_bench = args.kernel_bench
        self.host_gunzip, self.ramdisk, self.valgrind = args.host_gunzip, args.ramdisk, args.valgrind
        self.serial = os.path.join(args.dir, "kernel-bench.serial")

    def image(self, name):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            fail(f"{path} is missing (build the bench target)")
        return path


def measure(ctx, workload, min_seconds, min_runs, max_runs):
    # A workload whose figures do not vary says how often it needs to run.
    min_runs = getattr(workload, "min_runs", min_runs)
    max_runs = getattr(workload, "max_runs", max_runs)
    if getattr(workload, "max_runs", None):
        min_seconds = 0
    runs, spent = [], 0.0
    while len(runs) < max_runs and (len(runs) < min_runs or spent < min_seconds):
        runs.append(workload.once(ctx))
        spent += runs[-1]["seconds"]
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--qemu", default="qemu-mipsel")
    ap.add_argument("--dir", required=True, help="where the workload images are")
    ap.add_argument("--kernel", help="the kernel image of the boot workload")
    ap.add_argument("--kernel-bench", metavar="ELF", help="the bench image: kernel-path figures")
    ap.add_argument("--host-gunzip", metavar="PROGRAM", help="host zlib's side of the unpack figure")
    ap.add_argument("--ramdisk", metavar="GZ", help="the bench image's built-in RAM-disk image")
    ap.add_argument("--valgrind", help="valgrind, for host zlib's instruction count")
    ap.add_argument("--seconds", type=float, default=3.0,
                    help="processor time per workload, at least")
    ap.add_argument("--min-runs", type=int, default=5)
    ap.add_argument("--max-runs", type=int, default=50)
    ap.add_argument("--only", help="run only the workloads whose name holds this text")
    a = ap.parse_args()
    ctx = Context(a)
    chosen = [w for w in WORKLOADS if not a.only or a.only in w.name]
    if not chosen:
        fail(f"no workload matches {a.only!r}")
    print(f"tavro-emu speed in host processor time (user + system, start-up included); each"
          f" workload runs for at least {a.seconds:g} s and {a.min_runs} times: the median, then"
          f" where the middle half of the runs lies around it")
    for w in chosen:
        print("  " + w.report(measure(ctx, w, a.seconds, a.min_runs, a.max_runs)), flush=True)


if __name__ == "__main__":
    main()
