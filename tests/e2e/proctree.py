"""The program's processes as /proc shows them: the tree below a pid, each process's role among
the web engine's helpers, and its memory from smaps_rollup."""
import os
import re


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if ppid == pid:
            out.append(int(entry))
    return out


def tree(pid):
    pids = [pid]
    for c in children(pid):
        pids += tree(c)
    return pids


def rollup_kb(pid, field):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def pss_kb(pid):
    return rollup_kb(pid, "Pss")


def uss_kb(pid):
    """What only this process holds: the part no other program's sharing can hide."""
    return rollup_kb(pid, "Private_Clean") + rollup_kb(pid, "Private_Dirty")


def role_of_parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
    with open("/proc/%d/cmdline" % ppid, "rb") as f:
        return "zygote" if b"--type=zygote" in f.read().split(b"\0") else None


def role(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        args = f.read().split(b"\0")
    name = os.path.basename(args[0].decode(errors="replace"))
    kind = next((a.decode()[7:] for a in args if a.startswith(b"--type=")), None)
    if kind == "zygote" and role_of_parent(pid) == "zygote":
        return "renderer"
    sub = next((a.decode().split("=", 1)[1] for a in args if a.startswith(b"--utility-sub-type=")), None)
    if kind is None:
        return name
    service = sub.split(".")[-1] if sub else ""
    return ("%s %s" % (kind, service)).strip()
