"""Tables of calls run twice: by a user program of the test image, whose in-kernel test logs
"# TAG: N RESULT" for each call, and by the same source built as a guest program that qemu-mipsel
runs on the host and that prints "N RESULT LABEL" lines. The two lists are compared call by call;
where the host differs from this system by design, its result is replaced by this system's own,
listed by label with the reason.

A table's script gives its tag, its differences and how the host run is made, and calls main().
"""
import argparse
import os
import re
import subprocess
import tempfile

HOST_LINE = re.compile(r"^(\d+) (-?\d+) (.*)$")


def kernel_results(serial, tag):
    """The results the in-kernel test logged, in order."""
    line_re = re.compile(r"^(?:<[0-7]>)?# %s: (\d+) (-?\d+)\s*$" % re.escape(tag))
    with open(serial, "rb") as f:
        text = f.read().decode("latin-1")
    results = []
    for line in text.replace("\r", "").split("\n"):
        m = line_re.match(line)
        if m:
            if int(m.group(1)) != len(results):
                raise SystemExit("kernel results out of order at %r" % line)
            results.append(int(m.group(2)))
    return results


def host_results(command, cwd):
    """(result, label) of each call of the host run, in order."""
    out = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit("%s ended with status %d\n%s" %
                         (" ".join(command), out.returncode, out.stderr))
    results = []
    for line in out.stdout.splitlines():
        m = HOST_LINE.match(line)
        if not m or int(m.group(1)) != len(results):
            raise SystemExit("unexpected line from the host run: %r" % line)
        results.append((int(m.group(2)), m.group(3)))
    return results


def compare(kernel, host, differences):
    """The list of disagreements, as text lines; every listed difference must name a call."""
    faults = []
    if len(kernel) != len(host):
        faults.append("%d results from the kernel, %d from the host" % (len(kernel), len(host)))
    used = set()
    for i, (got, (want, label)) in enumerate(zip(kernel, host)):
        why = ""
        if label in differences:
            used.add(label)
            want, why = differences[label]
            why = " (%s)" % why
        if got != want:
            faults.append("call %d [%s]: kernel %d, expected %d%s" % (i, label, got, want, why))
    for label in differences:
        if label not in used:
            faults.append("listed difference [%s] matches no call" % label)
    return faults


def main(doc, tag, differences, host_command, before=None):
    """The table script's entry: --serial, --qemu and --guest from the command line.
    host_command(qemu, guest, directory) gives the host run's command line, run in an empty
    temporary directory; before(), when given, may return an exit status to end with first."""
    ap = argparse.ArgumentParser(description=doc.strip().split("\n")[0])
    ap.add_argument("--serial", required=True)
    ap.add_argument("--qemu", required=True)
    ap.add_argument("--guest", required=True)
    args = ap.parse_args()
    # The host run's working directory is a temporary one: a relative program path would miss.
    args.guest = os.path.abspath(args.guest)
    if before:
        status = before()
        if status is not None:
            return status
    kernel = kernel_results(args.serial, tag)
    if not kernel:
        print("no %s lines in %s" % (tag, args.serial))
        return 1
    with tempfile.TemporaryDirectory(prefix=tag + ".") as tree:
        host = host_results(host_command(args.qemu, args.guest, tree), tree)
    faults = compare(kernel, host, differences)
    for f in faults:
        print(f)
    print("%d calls compared, %d disagreements" % (len(kernel), len(faults)))
    return 1 if faults else 0
