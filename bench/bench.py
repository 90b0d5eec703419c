#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT

"""Benchmarks: the program against its C floors, side by side in one run.

    bench.py BUILD_DIR

BUILD_DIR holds the built program (src/), its sandbox variant, the floors
(bench/) and the device's stand-in tool (sim/). Everything runs against the
sandbox variant, whose files and socket name are the build tree's own; the
floors are built with its settings header. Prints one table (figure,
program, floor, ratio, goal, met) and exits 1 when a goal is missed.
BENCH_QUICK=1 takes few samples (a smoke run)."""
import ctypes, json, os, re, select, shutil, socket, statistics, struct, subprocess, sys, tempfile, time

build = os.path.abspath(sys.argv[1])
quick = os.environ.get("BENCH_QUICK") == "1"
settings = dict(re.findall(r'^#define (DMT_\w+) "(.*)"$',
                           open(f"{build}/generated/sandbox/dmt_settings.h").read(), re.M))
program = f"{build}/src/dormi-tools-sandbox"
floors = {"notify": f"{build}/bench/floor_notify", "daemon": f"{build}/bench/floor_daemon"}
scratch = tempfile.mkdtemp(prefix="dmt-bench-")
SLEEP_CONFIG = "; power settings of the device\n[power]\nMODE='SLEEP'\nWAKEUP='RTC:600', 'SW1'\nTARGET='app'\n"
rows, missed = [], 0


def fail(text):
    sys.exit(f"bench: {text}")


def row(figure, prog, floor, ratio="-", goal="-", met="-"):
    global missed
    if met is False:
        missed += 1
    rows.append([figure, prog, floor, ratio, goal, {True: "yes", False: "NO"}.get(met, met)])


def ratio_row(figure, prog, floor, limit, unit, scale=1):
    digits = 0 if scale == 1 else 1
    row(figure, f"{prog / scale:.{digits}f} {unit}", f"{floor / scale:.{digits}f} {unit}",
        f"{prog / floor:.3f}x", f"<= {limit:.2f}x", prog / floor <= limit)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def connects():
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.connect("\0" + settings["DMT_SOCKET_NAME"])
            return True
        except OSError:
            return False


def send(text):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(text.encode(), "\0" + settings["DMT_SOCKET_NAME"])


def start_daemon(floor, output=subprocess.DEVNULL):
    """Starts the program's daemon or the floor; returns it and the time
    from the start until its name accepted a connect."""
    if connects():
        fail("something is already bound to the sandbox socket name")
    path = floors["daemon"] if floor else program
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(["dormi-tools"], executable=path, stdout=output, stderr=subprocess.STDOUT)
    while not connects():
        if proc.poll() is not None:
            fail(f"{path} did not come up")
        time.sleep(0.00005)
    return proc, time.monotonic_ns() - t0


def stop_daemon(proc):
    send("quit")
    if proc.wait() != 0:
        fail(f"daemon {proc.pid} did not end with 0")


def fields(pid, name):
    """The numbers of a "key: value" file of /proc/PID, by key."""
    text = open(f"/proc/{pid}/{name}").read()
    return {k: int(v) for k, v in re.findall(r"^(\w+):\s+(\d+)", text, re.M)}


def bench_notifier():
    runs = 50 if quick else 1000
    links = {}
    for side, target in (("program", program), ("floor", floors["notify"])):
        links[side] = f"{scratch}/{side}/dmt_notify"
        os.makedirs(os.path.dirname(links[side]))
        os.symlink(target, links[side])
        out = subprocess.run([links[side], "container_stop"], capture_output=True, text=True).stdout
        if out != "failed to connect().\nfailed to create_client_socket().\n":
            fail(f"the {side} notifier printed:\n{out}")
    report = f"{scratch}/notifier.json"
    subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "20", "--runs", str(runs),
                    "--export-json", report] + [f"{links[s]} container_stop" for s in ("program", "floor")],
                   check=True, stdout=subprocess.DEVNULL)
    prog, floor = (r["median"] for r in json.load(open(report))["results"])
    ratio_row(f"notifier, no daemon, median of {runs} (hyperfine)", prog, floor, 1.10, "us", 1e-6)


def bench_idle():
    rounds, idle = (1, 1) if quick else (5, 10)
    write(settings["DMT_CONFIG_PATH"], SLEEP_CONFIG)
    memory = {0: [], 1: []}
    for i in range(rounds):
        for side in ((i + k) % 2 for k in range(2)):
            proc, _ = start_daemon(side)
            time.sleep(0.2)  # the daemon reaches its receive
            memory[side].append(fields(proc.pid, "smaps_rollup"))
            stop_daemon(proc)

    def median(side, *keys):
        return statistics.median(sum(m[k] for k in keys) for m in memory[side])
    ratio_row("idle daemon, Anonymous", median(0, "Anonymous"), median(1, "Anonymous"), 1.15, "KiB")
    ratio_row("idle daemon, USS (Private_Clean + Private_Dirty)", median(0, "Private_Clean", "Private_Dirty"),
              median(1, "Private_Clean", "Private_Dirty"), 1.15, "KiB")
    pss = [median(side, "Pss") for side in (0, 1)]
    row("idle daemon, Pss (information, no goal)", f"{pss[0]:.0f} KiB", f"{pss[1]:.0f} KiB", f"{pss[0] / pss[1]:.3f}x")
    wakeups = []
    for side in (0, 1):
        proc, _ = start_daemon(side)
        time.sleep(0.2)
        switches = lambda: sum(fields(proc.pid, "status")[k] for k in ("voluntary_ctxt_switches",
                                                                     "nonvoluntary_ctxt_switches"))
        before = switches()
        time.sleep(idle)
        wakeups.append(switches() - before)
        stop_daemon(proc)
    row(f"idle daemon, wake-ups over {idle} s", str(wakeups[0]), str(wakeups[1]), "-", "0", wakeups[0] == 0)


class LockWatch:
    """Sees the lock directory's removal through inotify (libc's, by ctypes)."""
    IN_DELETE, IN_ISDIR = 0x200, 0x40000000

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        parent, self.name = os.path.split(settings["DMT_LOCK_DIR"])
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, parent.encode(), self.IN_DELETE) < 0:
            fail("inotify")

    def time_sequence(self, proc):
        """One stop notification: from the send until the lock is gone."""
        t0 = time.monotonic_ns()
        send("container_stop")
        while True:
            if not select.select([self.fd], [], [], 10)[0]:
                fail("the lock was not released within 10 s")
            data, t1 = os.read(self.fd, 4096), time.monotonic_ns()
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if mask & self.IN_DELETE and mask & self.IN_ISDIR and name == self.name:
                    # Settled: the daemon has collected its holder.
                    while open(f"/proc/{proc.pid}/task/{proc.pid}/children").read():
                        time.sleep(0.001)
                    time.sleep(0.005)
                    return t1 - t0


def bench_sequence():
    blocks, per_block = (1, 5) if quick else (20, 6)
    write(settings["DMT_CONFIG_PATH"], SLEEP_CONFIG)
    root = re.search(r"^DMT_SANDBOX_ROOT:PATH=(.*)$", open(f"{build}/CMakeCache.txt").read(), re.M)[1]
    calls = f"{root}/calls.log"  # the stand-in tool's record
    for tool in ("DMT_WAKE_TRIGGER_TOOL", "DMT_ALARM_POWEROFF_TOOL", "DMT_SLEEP_TOOL", "DMT_CONTAINER_START_TOOL"):
        os.makedirs(os.path.dirname(settings[tool]), exist_ok=True)
        shutil.copy(f"{build}/sim/dmt-device-tool", settings[tool])
    shutil.rmtree(settings["DMT_LOCK_DIR"], ignore_errors=True)
    os.makedirs(os.path.dirname(settings["DMT_LOCK_DIR"]), exist_ok=True)
    watch = LockWatch()
    recorded = []
    for side in (0, 1):  # both sides run the same command lines in the same order
        if os.path.exists(calls):
            os.unlink(calls)
        proc, _ = start_daemon(side)
        watch.time_sequence(proc)
        stop_daemon(proc)
        recorded.append(open(calls).read())
    if recorded[0] != recorded[1] or recorded[0].count("\n") != 6:
        fail(f"the command lines differ:\n{recorded[0]}--- floor:\n{recorded[1]}")
    times = {0: [], 1: []}
    with open(f"{scratch}/sequence.out", "w+") as out:
        for b in range(blocks):  # short blocks, alternating: a change of load falls on both
            for side in ((b + k) % 2 for k in range(2)):
                proc, _ = start_daemon(side, out)
                watch.time_sequence(proc)  # not counted: warms the caches
                times[side] += [watch.time_sequence(proc) for _ in range(per_block)]
                stop_daemon(proc)
        out.seek(0)
        if out.read().count("back from suspend.\n") != 2 * blocks * (per_block + 1):
            fail("not every sequence went through the suspend")
    total = blocks * per_block
    ratio_row(f"sleep sequence, stop to lock released, median of {total}", statistics.median(times[0]),
              statistics.median(times[1]), 1.25, "ms", 1e6)


def big_config(size):
    parts, i = ["[power]\nMODE='NONE'\n"], 0
    forms = ("; comment line {0}, kept for the record of the device\n",
             "UNKNOWN_KEY_{0} = some value {0} ; and a comment\n", "# another comment {0}\n",
             "  other.key{0}: \"quoted ; value\"  \n", "[section {0}]\n")
    length = len(parts[0])
    while length < size:
        parts.append(forms[i % 5].format(i))
        length += len(parts[-1])
        i += 1
    return "".join(parts)


def measure_load(size, runs):
    """Median start-to-bound and peak own memory (VmHWM less mapped files) of each side."""
    write(settings["DMT_CONFIG_PATH"], big_config(size))
    for side in (0, 1):  # the file is in the page cache afterwards
        stop_daemon(start_daemon(side)[0])
    bound, peak = {0: [], 1: []}, {0: [], 1: []}
    for i in range(runs):
        for side in ((i + k) % 2 for k in range(2)):
            proc, t = start_daemon(side)
            status = fields(proc.pid, "status")
            bound[side].append(t)
            peak[side].append(status["VmHWM"] - status["RssFile"] - status["RssShmem"])
            stop_daemon(proc)
    return [(statistics.median(bound[s]), statistics.median(peak[s])) for s in (0, 1)]


def bench_load():
    runs = 3 if quick else 15
    small, ten, twenty = (measure_load(size, runs) for size in (1024, 10 << 20, 20 << 20))
    write(settings["DMT_CONFIG_PATH"], SLEEP_CONFIG)
    for mib, figures in ((10, ten), (20, twenty)):
        ratio_row(f"config {mib} MiB, start to bound, median of {runs}", figures[0][0], figures[1][0], 2.0, "ms", 1e6)
    for mib, figures in ((10, ten), (20, twenty)):
        grow = [figures[s][1] - small[s][1] for s in (0, 1)]
        row(f"peak own memory, {mib} MiB vs 1 KiB config", f"{figures[0][1]:.0f} KiB ({grow[0]:+.0f})",
            f"{figures[1][1]:.0f} KiB ({grow[1]:+.0f})", "-", "flat (<= +4 KiB)", grow[0] <= 4)


def stripped(path):
    out = f"{scratch}/{os.path.basename(path)}.stripped"
    subprocess.run(["strip", "-o", out, path], check=True)
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", subprocess.run(["readelf", "-d", out], capture_output=True,
                                                                  text=True).stdout)
    return os.path.getsize(out), " ".join(needed)


def size_rows():
    size, needed = stripped(f"{build}/src/dormi-tools")
    floor_size = sum(stripped(floors[k])[0] for k in floors)  # the work of both roles
    row("stripped size (x86-64, static libstdc++)", f"{size} B", f"{floor_size} B", f"{size / floor_size:.1f}x",
        "<= 131072 B", 0 < size <= 131072)
    only_c = needed and all(n == "libc.so.6" or n.startswith("ld-linux") for n in needed.split())
    row("needed libraries", needed, stripped(floors["daemon"])[1], "-", "C library only", bool(only_c))


def main():
    for path in [program] + list(floors.values()):
        # A file just written counts as dirty in every process that maps it
        # until it reaches the disk: write the executables out first.
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
        priority = "nice -10 for both sides"
    except OSError:
        priority = "unchanged"
    print(f"program: {program}\nfloors:  {floors['notify']}, {floors['daemon']}\npriority: {priority}")
    t0 = time.monotonic()
    try:
        bench_notifier(), bench_idle(), bench_sequence(), bench_load(), size_rows()
    finally:
        shutil.rmtree(scratch)
    head = ["figure", "program", "floor", "ratio", "goal", "met"]
    widths = [max(len(r[c]) for r in rows + [head]) for c in range(6)]
    for r in [head, ["-" * w for w in widths]] + rows:
        sep = "-|-" if r[0].startswith("-") and set(r[0]) == {"-"} else " | "
        edge = "-" if sep == "-|-" else " "
        print("|" + edge + sep.join(c.ljust(w) for c, w in zip(r, widths)) + edge + "|")
    goals = sum(r[5] != "-" for r in rows)
    print(f"{goals - missed} of {goals} goals met; {time.monotonic() - t0:.0f} s.")
    return 1 if missed else 0


sys.exit(main())
