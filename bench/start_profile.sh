#!/usr/bin/env bash
# The cost per MB of the `qrytide start` process on a fixed transfer, in
# figures that do not depend on the machine's load: the tunnel benchmark's
# one-stream transfer (BM_Start/1, three iterations) runs twice, at two sizes,
# with the started program under a tool, and the difference between the two
# runs (so start-up and login drop out) is divided by the megabytes moved.
#
#   bench/start_profile.sh callgrind [build-dir]   instructions per MB (valgrind), and the
#                                                  top functions of the larger run
#   bench/start_profile.sh strace [build-dir]      system calls per MB, by name
#   bench/start_profile.sh syscalls [build-dir]    the same at full speed (perf stat's system-call
#                                                  tracepoints, which do not slow the program as
#                                                  strace does: under strace start reads several
#                                                  times fewer, larger chunks), with CPU
#                                                  milliseconds and context switches per MB
#   bench/start_profile.sh perf [build-dir]        CPU milliseconds per MB at full speed, by
#                                                  library (the kernel's share included, which
#                                                  callgrind does not see) and by function
#
# QRYTIDE_BENCH_MB: megabytes of the larger run's iterations (default 64;
# the smaller run moves a quarter of it); QRYTIDE_BENCH_STREAMS: visitors at
# once (1 or 16, default 1). The raw outputs stay in QRYTIDE_PROFILE_OUT when
# it is set (callgrind.out.small/large, strace.small/large, perf.small/large,
# syscalls.small/large).
# perf samples the CPU clock (QRYTIDE_PROFILE_HZ a second, default 4000) and
# moves 1024 MB unless told otherwise, so that the transfer outweighs start-up,
# as does syscalls; their CPU figures move with the machine's load, the
# others' do not (syscalls' counts move a little with the pace of the edge).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
tool=${1:?usage: bench/start_profile.sh callgrind|strace|syscalls|perf [build-dir]}
bench=$(bench_binary tunnel_bench "${2:-}")
cli=$(dirname "$(dirname "$bench")")/qrytide
ninja -C "$(dirname "$cli")" qrytide >/dev/null
default_mb=64
[ "$tool" = perf ] || [ "$tool" = syscalls ] && default_mb=1024
large=${QRYTIDE_BENCH_MB:-$default_mb}
hz=${QRYTIDE_PROFILE_HZ:-4000}
small=$((large / 4))
streams=${QRYTIDE_BENCH_STREAMS:-1}
out=${QRYTIDE_PROFILE_OUT:-$work/out}
mkdir -p "$out"
conf=$(edge_tls_conf)  # the fake edge prefers AES-128-GCM, as tunnel_vs_ssh.sh's does

# The program runs as a child of a wrapper that the benchmark starts (and
# kills at its end), so that the tool outlives the wrapper and is stopped
# with SIGTERM, after which it writes its figures.
run() {
  local label=$1 mb=$2 wrapper=$work/wrapper-$1 pidfile=$work/tool-$1.pid
  case "$tool" in
    callgrind) cmd="valgrind --tool=callgrind --callgrind-out-file=$out/callgrind.out.$label" ;;
    strace) cmd="strace -f -qq -c -U name,calls -S calls -o $out/strace.$label" ;;
    perf) cmd="perf record -q -e cpu-clock -F $hz -g -o $out/perf.$label" ;;
    syscalls) cmd="perf stat -x, -e task-clock,context-switches,syscalls:sys_enter_* -o $out/syscalls.$label" ;;
    *) echo "unknown tool $tool" >&2; exit 2 ;;
  esac
  printf '#!/bin/sh\n%s %s "$@" &\necho $! >%s\nwait\n' "$cmd" "$cli" "$pidfile" >"$wrapper"
  chmod +x "$wrapper"
  OPENSSL_CONF=$conf QRYTIDE_BENCH_SINK_PORT=$(free_port) QRYTIDE_BENCH_CLI=$wrapper QRYTIDE_BENCH_MB=$mb TMPDIR=$work \
    "$bench" --benchmark_filter="^BM_Start/$streams/" --benchmark_repetitions=1 >"$work/bench-$label.txt" 2>&1 ||
    { cat "$work/bench-$label.txt" >&2; exit 1; }
  grep -q "^BM_Start.*bytes_per_second" "$work/bench-$label.txt" || { cat "$work/bench-$label.txt" >&2; exit 1; }
  local p
  p=$(cat "$pidfile")
  # strace and perf pass their figures on once the traced program has ended.
  local target=$p
  [ "$tool" != callgrind ] && target=$(ps --ppid "$p" -o pid= | head -1)
  # A second signal ends a graceful shutdown that waits for the gone edge.
  kill -TERM $target 2>/dev/null || true
  for ((i = 0; i < 25; i++)); do kill -0 "$p" 2>/dev/null && sleep 0.2; done
  kill -TERM $target 2>/dev/null || true
  while kill -0 "$p" 2>/dev/null; do sleep 0.2; done
}

run small "$small"
run large "$large"
moved=$((3 * (large - small)))  # MB (2^20 bytes)

case "$tool" in
  callgrind)
    # Self instructions by function in each run; the difference per MB.
    for label in small large; do
      callgrind_annotate --inclusive=no --threshold=100 "$out/callgrind.out.$label" 2>/dev/null >"$work/annotate.$label"
    done
    python3 - "$work/annotate.small" "$work/annotate.large" "$moved" "$streams" <<'EOF2'
import re, sys
def functions(path):
    out, total = {}, 0
    for line in open(path):
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
        if not m:
            continue
        n, name = int(m.group(1).replace(",", "")), m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = n
            continue
        # Short names: the function without its file or argument list; an
        # address keeps its library's name.
        lib = re.search(r"\[([^\]]*)\]$", name)
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        name = name.split(":", 1)[1] if ":" in name and not name.startswith(("qrytide", "std", "boost")) else name
        name = re.sub(r"\(.*", "", name.replace("(anonymous namespace)", "{anon}"))
        if name.startswith("0x") and lib:
            name += " " + lib.group(1).rsplit("/", 1)[-1]
        name = name[-100:]
        out[name] = out.get(name, 0) + n
    return out, total
(a, ta), (b, tb), mb, streams = functions(sys.argv[1]), functions(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f"instructions per MB moved: {(tb - ta) / mb / 1e6:.2f} M ({streams} stream(s), {mb} MB between the runs)")
print()
print(f"{'M per MB':>9} {'share':>6}  function (self)")
rows = sorted(((b[k] - a.get(k, 0)) / mb, k) for k in b)
for r, k in reversed(rows[-30:]):
    print(f"{r / 1e6:9.3f} {100 * r * mb / (tb - ta):5.1f}%  {k}")
EOF2
    ;;
  strace | syscalls)
    # strace -c prints "name calls" lines; perf stat -x, prints "count,,event,...".
    python3 - "$out/$tool.small" "$out/$tool.large" "$moved" "$tool" <<'EOF'
import sys
def counts(path, tool):
    out = {}
    for line in open(path):
        if tool == "strace":
            f = line.split()
            if len(f) == 2 and f[1].isdigit() and f[0] != "total":
                out[f[0]] = float(f[1])
        else:
            f = line.strip().split(",")
            if len(f) > 2 and f[0].replace(".", "", 1).isdigit():
                out[f[2].replace("syscalls:sys_enter_", "")] = float(f[0])
    return out
tool = sys.argv[4]
a, b, mb = counts(sys.argv[1], tool), counts(sys.argv[2], tool), int(sys.argv[3])
per = {k: (b[k] - a.get(k, 0)) / mb for k in b}
cpu, switches = per.pop("task-clock", None), per.pop("context-switches", None)
print(f"system calls per MB moved ({mb} MB between the runs):")
if cpu is not None:
    print(f"(CPU {cpu:.3f} ms and {switches:.1f} context switches per MB)")
rows = sorted(((r, k) for k, r in per.items()), reverse=True)
print(f"{'total':>16} {sum(r for r, _ in rows):10.1f}")
for r, k in rows:
    if r >= 0.05:
        print(f"{k:>16} {r:10.1f}")
EOF
    ;;
  perf)
    for label in small large; do
      perf report -i "$out/perf.$label" --no-children --sort dso,sym -g none --stdio -F sample,dso,sym 2>/dev/null >"$work/report.$label"
    done
    python3 - "$work/report.small" "$work/report.large" "$moved" "$streams" "$hz" <<'EOF'
import re, sys
def samples(path):
    out = {}
    for line in open(path):
        m = re.match(r"\s*(\d+)\s+(\S+)\s+\[[.k]\]\s+(.*)", line)
        if m:
            # Code without a symbol counts as one entry of its library.
            sym = m.group(3).strip()
            key = (m.group(2).rsplit("/", 1)[-1], "(no symbol)" if sym.startswith("0x") else sym[:100])
            out[key] = out.get(key, 0) + int(m.group(1))
    return out
a, b = samples(sys.argv[1]), samples(sys.argv[2])
mb, streams, hz = int(sys.argv[3]), sys.argv[4], float(sys.argv[5])
ms = {k: (b[k] - a.get(k, 0)) * 1000 / hz / mb for k in b}  # CPU ms per MB
total = sum(ms.values())
print(f"CPU per MB moved: {total:.3f} ms ({streams} stream(s), {mb} MB between the runs, {hz:.0f} samples/s)")
print()
libs = {}
for (lib, _), v in ms.items():
    libs[lib] = libs.get(lib, 0) + v
print(f"{'ms per MB':>10} {'share':>6}  library")
for lib, v in sorted(libs.items(), key=lambda x: -x[1])[:8]:
    print(f"{v:10.4f} {100 * v / total:5.1f}%  {lib}")
print()
print(f"{'ms per MB':>10} {'share':>6}  function (self)")
for (lib, sym), v in sorted(ms.items(), key=lambda x: -x[1])[:30]:
    print(f"{v:10.4f} {100 * v / total:5.1f}%  {sym} ({lib})")
EOF
    ;;
esac
