"""Cost of one askWord exchange: the module against a bare native client and
against what a user would write with pyserial, all on one pseudo-terminal
answered by the same native responder.

Started by bench/run, which builds the programs first. Phases:
  1. timing: every client runs as a server process; rounds alternate the
     clients block by block, so that load from elsewhere on the machine
     falls on all of them alike;
  2. user-space instructions per exchange with callgrind (K exchanges minus
     0 exchanges, the same warm-up in both runs, divided by K);
  3. system calls per exchange with strace -c (the same subtraction), and
     the calls of one exchange in order;
  4. heap allocations per exchange with the malloc-counting shim;
  5. where the module's instructions and allocations go, from a copy of the
     module built with symbols.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
PY = sys.executable


class Client:
    def __init__(self, key, label, command, timed=True):
        self.key, self.label, self.command, self.timed = key, label, command, timed


def clients(build):
    script = os.path.join(HERE, "clients.py")
    return [
        Client("bare", "bare C client (the limit)", [os.path.join(build, "bare")]),
        Client("library", "exchange library from C++", [os.path.join(build, "library")]),
        Client("module", "module: x.askWord(5, 16)", [PY, script, "module"]),
        Client("empty", "same Python loop, empty body", [PY, script, "empty"]),
        Client("serial_until", "pyserial, read_until(END)", [PY, script, "serial_until"]),
        Client("serial_waiting", "pyserial, read(in_waiting)", [PY, script, "serial_waiting"]),
        Client("pycall", "Python loop calling d.get(5, 16)", [PY, script, "pycall"], timed=False),
    ]


class Responder:
    def __init__(self, build):
        self.proc = subprocess.Popen(
            [os.path.join(build, "responder")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path:
            raise SystemExit("bench: the responder did not start: " + self.proc.stderr.read())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()
        return self.proc.stderr.read().strip()


def parse_block(first, second):
    wall, cpu, allocs, frees, errors = map(int, first.split())
    lat = list(map(int, second.split())) if second is not None else []
    return {"wall": wall, "cpu": cpu, "allocs": allocs, "frees": frees, "errors": errors, "lat": lat}


# ---- phase 1: timing ----

def timing(cls, path, rounds, block, warmup):
    procs = {}
    try:
        for c in cls:
            procs[c.key] = subprocess.Popen(c.command + [path, "serve"], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)

        def run(key, n):
            p = procs[key]
            try:
                p.stdin.write(f"{n}\n")
                p.stdin.flush()
            except BrokenPipeError:
                raise SystemExit(f"bench: client {key} stopped") from None
            first = p.stdout.readline()
            second = p.stdout.readline()
            if not first or not second:
                raise SystemExit(f"bench: client {key} stopped")
            return parse_block(first, second)

        for c in cls:
            run(c.key, warmup)
        results = {c.key: [] for c in cls}
        keys = [c.key for c in cls]
        for r in range(rounds):
            order = keys[r % len(keys):] + keys[:r % len(keys)]
            if r % 2:
                order.reverse()
            for key in order:
                results[key].append(run(key, block))
        return results
    finally:
        for p in procs.values():
            try:
                p.stdin.close()
            except BrokenPipeError:
                pass
        for p in procs.values():
            p.wait(timeout=30)


def quantile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(q * (len(sorted_values) - 1)))))
    return sorted_values[i]


def timing_stats(results):
    stats = {}
    bare_medians = [statistics.median(b["lat"]) for b in results["bare"]]
    empty_medians = [statistics.median(b["lat"]) for b in results["empty"]] if "empty" in results else None
    for key, blocks in results.items():
        lat = sorted(v for b in blocks for v in b["lat"])
        n = len(lat)
        wall = sum(b["wall"] for b in blocks)
        medians = [statistics.median(b["lat"]) for b in blocks]
        ratios = sorted(m / bm for m, bm in zip(medians, bare_medians))
        stats[key] = {
            "n": n,
            "rate": n / (wall / 1e9),
            "mean_us": wall / n / 1e3,
            "median_us": quantile(lat, 0.5) / 1e3,
            "p99_us": quantile(lat, 0.99) / 1e3,
            "ratio": statistics.median(ratios),
            "ratio_lo": quantile(ratios, 0.25),
            "ratio_hi": quantile(ratios, 0.75),
            "cpu_us": sum(b["cpu"] for b in blocks) / n / 1e3,
            "errors": sum(b["errors"] for b in blocks),
        }
    if "module" in results and empty_medians:
        mod = [statistics.median(b["lat"]) for b in results["module"]]
        ratios = sorted((m - e) / bm for m, e, bm in zip(mod, empty_medians, bare_medians))
        stats["module_share"] = {
            "ratio": statistics.median(ratios),
            "ratio_lo": quantile(ratios, 0.25),
            "ratio_hi": quantile(ratios, 0.75),
            "median_us": stats["module"]["median_us"] - stats["empty"]["median_us"],
            "cpu_us": stats["module"]["cpu_us"] - stats["empty"]["cpu_us"],
        }
    return stats


# ---- phase 2: instructions ----

def one_shot(cmd, path, count, warmup, env, prefix=(), attempts=3):
    """One run of K exchanges. A run in which an exchange failed (a reply
    later than the 10 ms poll on a loaded machine, more likely under
    valgrind) would count a different path, so it is run again."""
    for attempt in range(attempts):
        out = subprocess.run(list(prefix) + cmd + [path, str(count), str(warmup)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = out.stdout.splitlines()
        if lines and out.returncode in (0, 1):
            block = parse_block(lines[0], None)
            if out.returncode == 0:
                return block
            print(f"bench: an exchange failed in a counting run of {os.path.basename(cmd[-1])}; "
                  "running it again", file=sys.stderr)
            continue
        break
    raise SystemExit(f"bench: {' '.join(cmd)} failed ({out.returncode}):\n{out.stderr[-2000:]}")


def quiet_env(count, **extra):
    env = dict(os.environ, BENCH_QUIET=str(count), PYTHONHASHSEED="0")
    env.update(extra)
    return env


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit(f"bench: no totals in {path}")


def callgrind_runs(cmd, path, count, warmup, tmp, tag, env_extra=None):
    """Runs K and 0 exchanges under callgrind; returns the two output files."""
    files = []
    for k in (0, count):
        out = os.path.join(tmp, f"callgrind.{tag}.{k}")
        env = quiet_env(count, **(env_extra or {}))
        one_shot(cmd, path, k, warmup, env,
                 prefix=["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out}"])
        files.append(out)
    return files


# ---- phase 3: system calls ----

def strace_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit() or fields[-1] in ("total", "syscall"):
                continue
            counts[fields[-1]] = int(fields[3])
    return counts


def syscalls(cmd, path, count, warmup, tmp, tag):
    runs = []
    for k in (0, count):
        out = os.path.join(tmp, f"strace.{tag}.{k}")
        one_shot(cmd, path, k, warmup, quiet_env(count), prefix=["strace", "-f", "-c", "-o", out])
        runs.append(strace_counts(out))
    per = {}
    for name in set(runs[0]) | set(runs[1]):
        d = (runs[1].get(name, 0) - runs[0].get(name, 0)) / count
        if abs(d) >= 0.005:
            per[name] = d
    return per


def one_exchange(cmd, path, tmp, tag):
    """The system calls of one exchange, in order: those between the last two
    input flushes of a short run."""
    out = os.path.join(tmp, f"strace.seq.{tag}")
    one_shot(cmd, path, 3, 2, quiet_env(3), prefix=["strace", "-o", out])
    with open(out) as f:
        lines = f.read().splitlines()
    flushes = [i for i, l in enumerate(lines) if "TCFLSH" in l]
    if len(flushes) < 2:
        return "?"
    calls = []
    for line in lines[flushes[-2]:flushes[-1]]:
        m = re.match(r"(\w+)\((.*)", line)
        if not m:
            continue
        name, args = m.groups()
        if name == "ioctl":
            name = "ioctl " + args.split(",")[1].strip()
        calls.append(name)
    return ", ".join(calls)


# ---- phase 5: profile of the module ----

def parse_callgrind(path):
    """Self cost and outgoing call costs and counts per function."""
    names = {"fn": {}}
    self_cost = defaultdict(int)
    call_cost = defaultdict(lambda: defaultdict(int))
    call_count = defaultdict(lambda: defaultdict(int))
    fn = cfn = None
    pending = None

    def name(v):
        m = re.match(r"\((\d+)\)(?: (.*))?$", v)
        if not m:
            return v
        if m.group(2) is not None:
            names["fn"][m.group(1)] = m.group(2)
        return names["fn"].get(m.group(1), "?")

    with open(path) as f:
        for line in f:
            c = line[:1]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending is not None:
                    if pending[0] != fn:
                        call_cost[fn][pending[0]] += cost
                    call_count[fn][pending[0]] += pending[1]
                    pending = None
                else:
                    self_cost[fn] += cost
            elif line.startswith("fn="):
                fn = name(line[3:].rstrip("\n"))
            elif line.startswith("cfn="):
                cfn = name(line[4:].rstrip("\n"))
            elif line.startswith("calls="):
                pending = (cfn, int(line.split()[0][6:]))
    return self_cost, call_cost, call_count


class Profile:
    """Per-exchange figures: the K run minus the 0 run, divided by K."""

    def __init__(self, file0, file1, count):
        self.a = parse_callgrind(file0)
        self.b = parse_callgrind(file1)
        self.k = count

    def _find(self, prof, pattern):
        return [f for f in prof[0] if f and re.search(pattern, f)]

    def inclusive(self, pattern):
        total = 0
        for prof, sign in ((self.a, -1), (self.b, 1)):
            for f in self._find(prof, pattern):
                total += sign * (prof[0][f] + sum(prof[1][f].values()))
        return total / self.k

    def calls_into(self, caller_pattern, callee_pattern):
        """Cost per exchange of the calls from matching callers to matching callees."""
        total = 0
        for prof, sign in ((self.a, -1), (self.b, 1)):
            for f in self._find(prof, caller_pattern):
                for g, v in prof[1][f].items():
                    if g and re.search(callee_pattern, g):
                        total += sign * v
        return total / self.k

    def callers(self, callee_pattern):
        """Calls per exchange into matching callees, by caller."""
        per = defaultdict(int)
        for prof, sign in ((self.a, -1), (self.b, 1)):
            for f, calls in prof[2].items():
                for g, n in calls.items():
                    if g and re.search(callee_pattern, g):
                        per[f] += sign * n
        return {f: n / self.k for f, n in per.items() if abs(n / self.k) >= 0.005}


DISPATCHER = r"^pybind11::cpp_function::dispatcher\("
ADAPTER = r"^rs485::askWord\("
TRANSACTION = r"^RS485TTYImpl::transaction\("
TRACE = r"^BaseRS485::RS485log::"
CODEC = r"^wire::"
WRAPPERS = r"^(tcflush|tcdrain|write|poll|read|__libc_write|__libc_read|__poll)$"
HEAP = r"^(malloc|free|operator new\(unsigned long\)|operator delete\(void\*.*\))$"


def short(name):
    name = re.sub(r"\(.*", "", name)
    if name.startswith("std::"):
        name = re.sub(r"<.*>", "<...>", name)
    return name[:60]


# ---- report ----

def fmt(v, style, missing="-"):
    return missing if v is None else format(v, style)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="directory of the built programs")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 100)),
                    help="alternating timing rounds (default 100)")
    ap.add_argument("--block", type=int, default=int(os.environ.get("BENCH_BLOCK", 200)),
                    help="exchanges per client and round (default 200)")
    ap.add_argument("--count", type=int, default=int(os.environ.get("BENCH_COUNT", 2000)),
                    help="K, exchanges of the counting runs (default 2000)")
    ap.add_argument("--warmup", type=int, default=200, help="untimed exchanges first (default 200)")
    ap.add_argument("--no-valgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--keep", metavar="DIR", help="keep callgrind and strace outputs in DIR")
    args = ap.parse_args()

    cls = clients(args.build)
    load_before = f"{os.getloadavg()[0]:.2f}"
    by_key = {c.key: c for c in cls}
    started = time.monotonic()
    responder = Responder(args.build)
    path = responder.path
    tmp_holder = None
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        tmp = args.keep
    else:
        tmp_holder = tempfile.TemporaryDirectory(prefix="riraro-bench.")
        tmp = tmp_holder.name
    try:
        log = lambda msg: print(f"bench: {msg} ({time.monotonic() - started:.0f} s)", file=sys.stderr)
        log(f"responder on {path}; timing {args.rounds} rounds of {args.block} exchanges per client")
        results = timing([c for c in cls if c.timed], path, args.rounds, args.block, args.warmup)
        stats = timing_stats(results)

        instr = {}
        profile = None
        if not args.no_valgrind:
            log(f"instructions: callgrind, {args.count} exchanges minus 0")
            for c in cls:
                f0, f1 = callgrind_runs(c.command, path, args.count, args.warmup, tmp, c.key)
                instr[c.key] = (callgrind_total(f1) - callgrind_total(f0)) / args.count
            f0, f1 = callgrind_runs(by_key["module"].command, path, args.count, args.warmup, tmp,
                                    "module-symbols",
                                    {"PYTHONPATH": os.path.join(args.build, "profile")})
            profile = Profile(f0, f1, args.count)
            profile.total = (callgrind_total(f1) - callgrind_total(f0)) / args.count
            fb0, fb1 = os.path.join(tmp, "callgrind.bare.0"), os.path.join(tmp, f"callgrind.bare.{args.count}")
            profile_bare = Profile(fb0, fb1, args.count)

        log("system calls: strace -c")
        sys_per = {}
        sequence = {}
        for c in cls:
            if c.key in ("empty", "pycall"):
                continue
            sys_per[c.key] = syscalls(c.command, path, args.count, args.warmup, tmp, c.key)
            sequence[c.key] = one_exchange(c.command, path, tmp, c.key)

        log("heap allocations: preloaded counter")
        allocs = {}
        for c in cls:
            env = quiet_env(args.count, LD_PRELOAD=os.path.join(args.build, "mcount.so"))
            b = one_shot(c.command, path, args.count, args.warmup, env)
            allocs[c.key] = (b["allocs"] / args.count, b["frees"] / args.count)
    finally:
        served = responder.stop()
        if tmp_holder:
            tmp_holder.cleanup()

    # ---- the table ----
    rows = ["bare", "library", "module", "empty", "module_share", "serial_until", "serial_waiting", "pycall"]
    labels = {c.key: c.label for c in cls}
    labels["module_share"] = "module minus empty loop"
    head = (f"{'client':34} {'exch/s':>8} {'med us':>8} {'p99 us':>8} {'x bare':>18} "
            f"{'CPU us':>7} {'instr':>8} {'syscalls':>8} {'mallocs':>8}")
    print()
    print(f"One askWord exchange on a pseudo-terminal ({path}): {args.rounds} alternating rounds of "
          f"{args.block} exchanges per client;")
    print(f"counts per exchange from {args.count} exchanges minus 0. Load average "
          f"{load_before} before, {os.getloadavg()[0]:.2f} after, on {os.cpu_count()} cores.")
    print()
    print(head)
    print("-" * len(head))
    for key in rows:
        st = stats.get(key)
        ins = instr.get(key)
        sc = sys_per.get(key)
        al = allocs.get(key)
        if key == "module_share":
            ins = instr["module"] - instr["empty"] if "module" in instr and "empty" in instr else None
            sc = None
            al = (allocs["module"][0] - allocs["empty"][0],) if "module" in allocs else None
        rate = fmt(st.get("rate") if st else None, ".0f")
        med = fmt(st.get("median_us") if st else None, ".2f")
        p99 = fmt(st.get("p99_us") if st else None, ".1f")
        if st and key not in ("bare", "empty") and "ratio" in st:
            ratio = f"{st['ratio']:.3f} ({st['ratio_lo']:.2f}-{st['ratio_hi']:.2f})"
        else:
            ratio = "-"
        cpu = fmt(st.get("cpu_us") if st else None, ".2f")
        nsys = "-" if sc is None else f"{sum(sc.values()):.2f}"
        nal = "-" if al is None else f"{al[0]:.2f}"
        print(f"{labels[key]:34} {rate:>8} {med:>8} {p99:>8} {ratio:>18} {cpu:>7} "
              f"{fmt(ins, '.0f'):>8} {nsys:>8} {nal:>8}")
    errors = {k: s["errors"] for k, s in stats.items() if s.get("errors")}
    print()
    print("med us, p99 us: median and 99th percentile of the time per exchange, all rounds together.")
    print("x bare: per round, the client's median over the bare client's median in the same round;")
    print("        median of the rounds (interquartile range). CPU: user + system time of the client.")
    print("instr: user-space instructions (callgrind); mallocs: calls into the C allocator (Python's own")
    print("        small-object allocator is not counted).")
    if errors:
        print("failed exchanges (no reply within a 10 ms wait, or 100 ms for pyserial): " +
              ", ".join(f"{labels.get(k, k)} {n}" for k, n in errors.items() if k in labels))
    print(f"responder: {served}")

    # ---- targets ----
    print()
    print("Targets")
    if "module_share" in stats:
        r = stats["module"]["ratio"]
        extra = stats["module"]["median_us"] - stats["bare"]["median_us"]
        print(f"  wall time, module / bare (paired median)       {r:6.3f}   target <= 1.05  "
              f"{'met' if r <= 1.05 else 'MISSED'}  ({extra:+.2f} us per exchange)")
        load_after = os.getloadavg()[0]
        if max(float(load_before), load_after) > (os.cpu_count() or 1):
            print("      The machine was busy (load above its core count): exchanges wait for a CPU, which")
            print("      inflates times and CPU figures alike and pulls ratios towards 1. Instruction and")
            print("      call counts do not depend on load; repeat the timing in a quiet moment.")
    if "module" in instr:
        share = instr["module"] - instr["empty"]
        r = share / instr["bare"]
        print(f"  instructions, (module - empty loop) / bare      {r:6.2f}   target <= 3     "
              f"{'met' if r <= 3 else 'MISSED'}  ({share:.0f} / {instr['bare']:.0f})")
    if "module" in sys_per:
        n = sum(sys_per["module"].values())
        print(f"  system calls per exchange, module               {n:6.2f}   target 5        "
              f"{'met' if abs(n - 5) < 0.01 else 'MISSED'}")
    if profile is not None:
        by = profile.callers(r"^(malloc|operator new\(unsigned long\))$")
        by = {f: n for f, n in by.items() if not re.match(r"^operator new", f)}
        frame_path = {f: n for f, n in by.items() if not re.search(r"RS485log|basic_string", f)}
        trace = {f: n for f, n in by.items() if f not in frame_path}
        print(f"  heap allocations per exchange, module           {allocs['module'][0]:6.2f}   "
              f"target: the trace text only  "
              f"{'met' if sum(frame_path.values()) < 0.01 else 'MISSED'}")
        for f, n in sorted(by.items(), key=lambda x: -x[1]):
            what = "trace text" if f in trace else "not the trace"
            print(f"      {n:5.2f}  from {short(f)}  ({what})")

    # ---- where the module's instructions go ----
    if profile is not None:
        print()
        print("Module instructions per exchange, by layer (copy of the module with symbols; "
              f"total {profile.total:.0f}, installed {instr['module']:.0f})")
        disp = profile.inclusive(DISPATCHER)
        adapter = profile.inclusive(ADAPTER)
        trans = profile.inclusive(TRANSACTION)
        trace = profile.calls_into(TRANSACTION, TRACE)
        codec = profile.calls_into(TRANSACTION, CODEC)
        wrappers = profile.calls_into(TRANSACTION, WRAPPERS)
        copies = profile.calls_into(TRANSACTION, r"^__mem")
        trace_string = profile.calls_into(TRACE, r"^(operator |std::)")
        disp_heap = profile.calls_into(DISPATCHER, r"^(operator new|operator delete|std::_Bvector)") + \
            profile.calls_into(r"^pybind11::detail::function_call::~function_call", r"^operator delete")
        rows = [
            ("Python loop, empty body", instr["empty"]),
            ("interpreter: method lookup and call (tp_call)", profile.total - instr["empty"] - disp),
            ("   for scale: a C method call, d.get(5, 16)", instr["pycall"] - instr["empty"]),
            ("pybind11 dispatcher, without the adapter", disp - adapter),
            ("   of which the call record's two vectors (heap)", disp_heap),
            ("adapter and command, without the transaction", adapter - trans),
            ("transaction", trans),
            ("   trace text (RS485log)", trace),
            ("      of which std::string: temporary, its heap, copy to logstr", trace_string),
            ("   framing, decoding, check byte (wire::)", codec),
            ("   memcpy/memmove/memchr", copies),
            ("   system call wrappers (tcflush, write, tcdrain, poll, read)", wrappers),
            ("   the transaction's own code", trans - trace - codec - copies - wrappers),
            ("bare C client, whole exchange", instr["bare"]),
            ("   of which system call wrappers", profile_bare.inclusive(WRAPPERS)),
        ]
        for label, v in rows:
            print(f"  {label:62} {v:8.0f}")

    print()
    print("System calls of one exchange")
    for key in ("bare", "library", "module", "serial_until", "serial_waiting"):
        if key in sequence:
            per = ", ".join(f"{n} {v:.2f}" for n, v in sorted(sys_per[key].items()))
            print(f"  {labels[key]:30} {sequence[key]}")
            print(f"  {'':30} per exchange: {per}")

    print()
    print("Scale: the wire time of an askWord exchange (4 request + 6 reply bytes, 10 bits a byte)")
    for baud in (115200, 230400, 460800, 921600):
        print(f"  {baud:>7} baud  {100 / baud * 1e6:7.1f} us")
    print("A pseudo-terminal has no baud-rate delay: tcdrain returns at once and the reply is there as soon as")
    print("the responder has written it. On a USB serial adapter tcdrain waits for the adapter and the")
    print("line, and the reply waits for the adapter's receive latency.")
    print(f"bench: done in {time.monotonic() - started:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
