#!/usr/bin/env python3
"""Reports where a finished build's CPU time went, from its .ninja_log and build.ninja.

Usage: build_profile.py BUILD_DIR [--top N] [--time-trace] [--tsv FILE]

Every step's duration is its wall time in .ninja_log; summed over the steps it is the
build's CPU time as long as each step runs one single-threaded process (compiles and links
do). A step is charged to the CMake target whose rule built it, and a target to the package
folder it is defined in. With --time-trace, the clang -ftime-trace files beside the objects
split each translation unit's time into parsing, template instantiation and code generation.
"""
import argparse
import collections
import json
import os
import re
import sys

# The package folders, longest first so a sub-folder's target goes to its own package.
PACKAGES = sorted([
    "oriel_core", "oriel_binary", "oriel_proto", "oriel_signal", "oriel_noise",
    "oriel_http_client", "oriel_ws_transport", "oriel_store_model", "oriel_sqlite_storage",
    "oriel_appstate", "oriel_core_download", "oriel", "comms-adapter", "testing/standin",
    "modules/dezuzuvu",
], key=len, reverse=True)


CPU_LOG = ".cpu-times"


def read_steps(build_dir):
    """The build's steps: one (seconds, outputs) per command, the last run of each."""
    path = os.path.join(build_dir, ".ninja_log")
    root = os.path.abspath(build_dir) + "/"
    last = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                continue
            start, end, _mtime, output, cmd_hash = fields
            # Generated files are logged by their absolute paths.
            if output.startswith(root):
                output = output[len(root):]
            last[output] = (int(start), int(end), cmd_hash)
    # A command with several outputs writes one line per output with the same times.
    commands = collections.defaultdict(list)
    for output, key in last.items():
        commands[key].append(output)
    return [((end - start) / 1000.0, outputs) for (start, end, _), outputs in commands.items()]


def read_rules(build_dir, config):
    """Maps each output of build.ninja to the CMake target whose rule builds it."""
    owner = {}
    root = os.path.abspath(build_dir) + "/"
    build_line = re.compile(r"^build (.*?)(?<!\$): (\S+)")
    suffix = "_" + config if config else ""
    with open(os.path.join(build_dir, "build.ninja")) as f:
        for line in f:
            m = build_line.match(line)
            if not m:
                continue
            rule = m.group(2)
            target = None
            for kind in ("CXX_COMPILER__", "C_COMPILER__", "CXX_EXECUTABLE_LINKER__",
                         "C_EXECUTABLE_LINKER__", "CXX_STATIC_LIBRARY_LINKER__",
                         "C_STATIC_LIBRARY_LINKER__", "CXX_SHARED_LIBRARY_LINKER__"):
                if rule.startswith(kind):
                    target = rule[len(kind):]
                    if suffix and target.endswith(suffix):
                        target = target[: -len(suffix)]
                    break
            if target is None:
                if rule != "CUSTOM_COMMAND":
                    continue
                target = "(generated files)"
            for out in re.split(r"(?<!\$) ", m.group(1)):
                if out and out != "|" and out != "||":
                    out = out.replace("$ ", " ").replace("$:", ":")
                    if out.startswith(root):
                        out = out[len(root):]
                    owner[out] = target
    return owner


def package_of(output):
    folder = output.split("/CMakeFiles/")[0] if "/CMakeFiles/" in output else os.path.dirname(output)
    for pkg in PACKAGES:
        if folder == pkg or folder.startswith(pkg + "/"):
            return pkg
    return folder or "(top level)"


def source_of(output):
    """The source a compile step's object comes from, as a path under its target folder."""
    m = re.match(r"(.*?)/?CMakeFiles/[^/]+\.dir/(.*)\.o$", output)
    if m:
        return (m.group(1) + "/" if m.group(1) else "") + m.group(2)
    return output


def read_cpu_times(build_dir):
    """The CPU seconds of each compile, from scripts/lib/cpu-time-launcher's log (if any)."""
    cpu = {}
    path = os.path.join(build_dir, CPU_LOG)
    if not os.path.exists(path):
        return cpu
    with open(path) as f:
        for line in f:
            fields = line.split(None, 2)
            if len(fields) == 3:
                try:
                    cpu[fields[2].strip()] = float(fields[0]) + float(fields[1])
                except ValueError:
                    pass
    return cpu


def read_config(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def time_trace(build_dir, output):
    """Milliseconds of one TU's clang trace: (frontend, parsing, instantiation, codegen, backend).

    clang's "Total" events count a section nested in one of the same name once. Parsing is
    the included files' (Source), which holds the instantiations made while parsing them, so
    the parsing and instantiation figures overlap; code generation is the frontend's emission
    of functions; the backend optimises and writes the object."""
    base = output[:-2] if output.endswith(".o") else output
    for candidate in (base + ".json", output + ".json", os.path.splitext(base)[0] + ".json"):
        path = os.path.join(build_dir, candidate)
        if os.path.exists(path):
            break
    else:
        return None
    with open(path) as f:
        events = json.load(f).get("traceEvents", [])
    totals = collections.Counter()
    sources = collections.Counter()
    for e in events:
        name = e.get("name", "")
        if name.startswith("Total "):
            totals[name[6:]] += e.get("dur", 0) / 1000.0
        elif name == "Source" and e.get("ph") == "X":
            sources[e.get("args", {}).get("detail", "?")] += e.get("dur", 0) / 1000.0
    parsing = totals["Source"]
    instantiation = totals["InstantiateClass"] + totals["InstantiateFunction"]
    codegen = totals["CodeGen Function"]
    return (totals["Frontend"], parsing, instantiation, codegen, totals["Backend"]), sources


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--time-trace", action="store_true")
    ap.add_argument("--tsv", help="also write every step (seconds, target, package, output) here")
    args = ap.parse_args()

    steps = read_steps(args.build_dir)
    owner = read_rules(args.build_dir, read_config(args.build_dir))
    cpu = read_cpu_times(args.build_dir)
    by_target = collections.Counter()
    by_package = collections.Counter()
    cpu_target = collections.Counter()
    cpu_package = collections.Counter()
    units = []
    for secs, outputs in steps:
        out = sorted(outputs)[0]
        target = next((owner[o] for o in outputs if o in owner), "(other)")
        pkg = package_of(out)
        # A step the launcher did not time (links, generators) counts its wall time.
        used = next((cpu[o] for o in outputs if o in cpu), secs)
        by_target[target] += secs
        by_package[pkg] += secs
        cpu_target[target] += used
        cpu_package[pkg] += used
        if any(o.endswith(".o") or o.endswith(".gch") or o.endswith(".pch") for o in outputs):
            units.append((secs, used, target, out))
    total = sum(by_target.values())

    print(f"CPU-minutes (sum of .ninja_log durations): {total / 60:.1f} in {len(steps)} steps")
    if cpu:
        print(f"CPU-minutes measured (compiles' user+sys, other steps' durations): "
              f"{sum(cpu_target.values()) / 60:.1f}")
        heading = "  ninja_log   measured"
    else:
        heading = "  ninja_log"
    def table(title, log, measured):
        print(f"\n{title}:\n{heading}")
        for name, secs in log.most_common():
            extra = f" {measured[name] / 60:10.1f}" if cpu else ""
            print(f"  {secs / 60:9.1f}{extra}  {name}")
    table("CPU-minutes per package", by_package, cpu_package)
    table("CPU-minutes per target", by_target, cpu_target)
    units.sort(reverse=True)
    print(f"\nthe {args.top} costliest translation units (seconds: ninja_log{', measured' if cpu else ''}; target; source):")
    for secs, used, target, out in units[: args.top]:
        extra = f" {used:7.1f}" if cpu else ""
        print(f"  {secs:7.1f}{extra}  {target:28s} {source_of(out)}")

    if args.time_trace:
        header_cost = collections.Counter()
        header_units = collections.Counter()
        rows = []
        for secs, _used, target, out in units:
            t = time_trace(args.build_dir, out)
            if t is None:
                continue
            phases, sources = t
            rows.append((secs, out, phases))
            for src, ms in sources.items():
                header_cost[src] += ms
                header_units[src] += 1
        if not rows:
            print("\nno -ftime-trace files found beside the objects (was the build made with --time-trace?)")
        else:
            print(f"\nclang -ftime-trace of the {args.top} costliest units (seconds of the frontend; of it"
                  " the included files' parsing, template instantiation (overlapping the parsing) and"
                  " code generation; then the backend, which optimises and writes the object):")
            print("  frontend   parse  instant  codegen  backend  source")
            for secs, out, p in rows[: args.top]:
                print(f"  {p[0] / 1000:8.1f} {p[1] / 1000:7.1f} {p[2] / 1000:8.1f} {p[3] / 1000:8.1f}"
                      f" {p[4] / 1000:8.1f}  {source_of(out)}")
            sums = [sum(r[2][i] for r in rows) / 60000 for i in range(5)]
            print(f"  all {len(rows)} traced units, minutes (the trace's clock): frontend {sums[0]:.1f} (parsing {sums[1]:.1f},"
                  f" instantiation {sums[2]:.1f}), code generation {sums[3]:.1f}, backend {sums[4]:.1f}")
            print("\nheaders by parse time summed over every unit that includes them (inclusive, seconds):")
            for src, ms in header_cost.most_common(args.top):
                print(f"  {ms / 1000:8.1f}  {header_units[src]:4d} units  {src}")

    if args.tsv:
        with open(args.tsv, "w") as f:
            for secs, outputs in sorted(steps, reverse=True):
                out = sorted(outputs)[0]
                target = next((owner[o] for o in outputs if o in owner), "(other)")
                f.write(f"{secs:.3f}\t{target}\t{package_of(out)}\t{out}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
