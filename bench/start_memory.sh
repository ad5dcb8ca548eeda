#!/usr/bin/env bash
# Resident memory of a connected, idle `qrytide start`: logged in to the
# development edge (tests/qrytide-dev-edge) on loopback with its 4 data
# channels and 10 rules (5 TCP port rules, 5 HTTP rules), no visitor. Prints
# the process's totals from /proc/PID/smaps_rollup, the split of its resident
# pages by what holds them (the binary, shared libraries, the main heap, the
# other malloc arenas, thread stacks, other anonymous mappings) from
# /proc/PID/smaps, and the allocator's own figures (glibc's malloc_info, asked
# through gdb when it is installed: held from the system, in use, free).
#
#   bench/start_memory.sh [build-dir]     (a release build; default build/release)
#
# QRYTIDE_BENCH_VERIFY=1: the client verifies the edge's certificate, as a
# device on the real service does, against a bundle of this machine's roots
# and the edge's authority (SSL_CERT_FILE), instead of running --tls-insecure.
# QRYTIDE_BENCH_BURST=MiB: that much is sent through the first TCP rule to a
# local sink once the channels are up, before the wait, so that the figures
# show what a burst leaves behind (give QRYTIDE_BENCH_SETTLE past the
# allocator's trim period, 15 s).
# QRYTIDE_BENCH_SETTLE: seconds to wait once the channels are up (default 5);
# QRYTIDE_BENCH_MIPS=<binary>: measures that static MIPS build instead
# (scripts/build mips makes build/mips/qrytide), run under qemu-mips with the
# guest's 2 GiB at a base the script chooses; only the guest's own mappings
# are counted, the emulator's code, translation cache and heap are left out
# (no malloc_info then; thread stacks are the mappings behind a guard page).
# QRYTIDE_BENCH_HOLD: seconds to keep the process before it is measured, its
# pid printed, for a look from outside (perf, heaptrack -p, /proc).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
build=$(realpath "${1:-$root/build/release}")
[ -f "$build/build.ninja" ] || { echo "no build in $build (make one with: scripts/build release)" >&2; exit 2; }
ninja -C "$build" qrytide qrytide-dev-edge >/dev/null
cli=$build/qrytide
launch=()
guest_base=0x100000000
if [ -n "${QRYTIDE_BENCH_MIPS:-}" ]; then
  cli=$(realpath "$QRYTIDE_BENCH_MIPS")
  launch=(qemu-mips -B "$guest_base")
fi
edgeprog=$build/tests/qrytide-dev-edge

# wait_for FILE PATTERN SECONDS: the first line of FILE that matches, once it appears.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no line matching '$2' in $1 within $3 s" >&2
  tail -5 "$1" >&2
  return 1
}

key=bench-key
"$edgeprog" --key "$key" >"$work/edge.out" 2>&1 &
pids+=($!)
edge_addr=$(wait_for "$work/edge.out" '^edge ' 10 | cut -d' ' -f2)
tls=(--tls-insecure)
if [ -n "${QRYTIDE_BENCH_VERIFY:-}" ]; then
  edge_ca=$(wait_for "$work/edge.out" '^ca ' 10 | cut -d' ' -f2-)
  cat /etc/ssl/certs/ca-certificates.crt "$edge_ca" >"$work/roots.pem" 2>/dev/null || cp "$edge_ca" "$work/roots.pem"
  export SSL_CERT_FILE=$work/roots.pem
  tls=()
fi

mkdir -p "$work/home"
sink_port=$(free_port)
python3 - "$work/config.json" "$edge_addr" "$key" "$sink_port" <<'PY'
import json, sys
path, host, key, sink = sys.argv[1:]
config = {
    "version": "v1.2.0", "unmanaged": True, "serverKey": key, "serverHost": host,
    "ports": [{"port": 20000 + i, "destination": "127.0.0.1", "dstPort": int(sink) if i == 0 else 9000 + i}
              for i in range(5)],
    "https": [{"domain": f"site{i}.localhost", "secure": False, "destination": "127.0.0.1", "port": 8000 + i}
              for i in range(5)],
}
json.dump(config, open(path, "w"))
PY
(cd "$work" && HOME=$work/home exec "${launch[@]}" "$cli" start --config "$work/config.json" "${tls[@]}" \
  --api-port "$(free_port)" >"$work/start.out" 2>&1) &
pid=$!
pids+=($pid)
# The pool keeper adds a channel every few seconds up to the grant.
wait_for "$work/edge.out" '^channels 4$' 60 >/dev/null
if [ -n "${QRYTIDE_BENCH_BURST:-}" ]; then
  visitor=$(wait_for "$work/edge.out" '^tcp 20000 ' 30 | cut -d' ' -f3)
  python3 - "$visitor" "$sink_port" "$QRYTIDE_BENCH_BURST" <<'PY'
import socket, sys, threading, time
visitor, sink_port, mib = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
total = int(mib * (1 << 20))
srv = socket.create_server(("127.0.0.1", sink_port))
got = [0]
def sink():
    c, _ = srv.accept()
    while got[0] < total:
        b = c.recv(1 << 16)
        if not b:
            break
        got[0] += len(b)
    c.close()
t = threading.Thread(target=sink, daemon=True)
t.start()
host, port = visitor.rsplit(":", 1)
v = socket.create_connection((host, int(port)))
chunk, sent, began = b"x" * (1 << 16), 0, time.time()
while sent < total:
    v.sendall(chunk)
    sent += len(chunk)
t.join(60)
v.close()
took = time.time() - began
print(f"burst: {got[0] / (1 << 20):.0f} of {mib:.0f} MiB through the tunnel in {took:.1f} s")
PY
fi
sleep "${QRYTIDE_BENCH_SETTLE:-5}"
kill -0 "$pid" 2>/dev/null || { echo "qrytide start ended:" >&2; tail -5 "$work/start.out" >&2; exit 1; }

[ -z "${QRYTIDE_BENCH_HOLD:-}" ] || { echo "pid $pid"; sleep "$QRYTIDE_BENCH_HOLD"; }
malloc_xml=""
if command -v gdb >/dev/null && [ -z "${QRYTIDE_BENCH_MIPS:-}" ]; then
  # Read after the pages are counted: the call itself allocates.
  malloc_xml=$work/malloc.xml
fi
QRYTIDE_BENCH_CLI=$cli QRYTIDE_BENCH_GUEST_BASE=$guest_base python3 - "$pid" "$malloc_xml" <<'PY'
import os, re, subprocess, sys
import xml.etree.ElementTree as ET

pid, malloc_xml = int(sys.argv[1]), sys.argv[2]
exe = os.path.realpath(f"/proc/{pid}/exe")
# Under qemu: the guest's mappings alone, its binary the MIPS one.
mips = bool(os.environ.get("QRYTIDE_BENCH_MIPS"))
guest = int(os.environ["QRYTIDE_BENCH_GUEST_BASE"], 16) if mips else 0
if mips:
    exe = os.environ["QRYTIDE_BENCH_CLI"]
kib = lambda line: int(line.split()[1])
mib = lambda k: k / 1024

rollup = {}
for line in open(f"/proc/{pid}/smaps_rollup"):
    parts = line.split()
    if len(parts) >= 3 and parts[-1] == "kB":
        rollup[parts[0].rstrip(":")] = int(parts[1])

# Each thread's stack pointer, from its system call record (blocked threads).
sps = []
for tid in os.listdir(f"/proc/{pid}/task"):
    try:
        f = open(f"/proc/{pid}/task/{tid}/syscall").read().split()
    except OSError:
        continue
    if len(f) >= 3 and f[0] != "running" and not mips:
        sps.append(int(f[-2], 16))
threads = len(os.listdir(f"/proc/{pid}/task"))

maps = []
head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
for line in open(f"/proc/{pid}/smaps"):
    m = head.match(line)
    if m:
        maps.append({"start": int(m[1], 16), "end": int(m[2], 16), "perms": m[3], "path": m[4], "rss": 0})
    elif line.startswith(("Rss:", "Pss:", "Anonymous:")):
        maps[-1][line.split(":")[0].lower()] = kib(line)
if mips:
    maps = [m for m in maps if guest <= m["start"] < guest + (2 << 30)]
    rollup = {k: sum(m.get(k.lower(), 0) for m in maps) for k in ("Rss", "Pss", "Anonymous")}
    threads -= 1  # the emulator's own thread

arena_align = 64 << 20 if sys.maxsize > 2**32 and not mips else 1 << 20  # glibc's HEAP_MAX_SIZE
split = {}
def add(what, m):
    split[what] = split.get(what, 0) + m["rss"]
owner = None  # the file whose anonymous .bss may follow
stacks = 0
for i, m in enumerate(maps):
    path = m["path"]
    if path and not path.startswith("["):
        owner = path
        kind = "binary" if path == exe else "shared libraries"
        add(f"{kind}: code and read-only data" if "w" not in m["perms"] else f"{kind}: data", m)
        continue
    prev = maps[i - 1] if i else None
    behind_guard = mips and prev and prev["end"] == m["start"] and prev["perms"].startswith("---")
    if path == "[stack]" or any(m["start"] <= sp < m["end"] for sp in sps) or (
            behind_guard and (m["start"] - guest) % arena_align != 0):
        stacks += 1
        add("thread stacks", m)
    elif path == "[heap]":
        add("main heap ([heap])", m)
    elif path:
        add("kernel ([vdso], [vvar])", m)
    elif prev and prev["end"] == m["start"] and prev["path"] == owner and "w" in prev["perms"] and owner:
        # .bss past the file (under qemu the brk heap too, which follows it)
        add(("binary" if owner == exe else "shared libraries") + (": data, main heap" if mips else ": data"), m)
    elif (m["start"] - guest) % arena_align == 0 and "w" in m["perms"]:
        add("other malloc arenas", m)
    elif "w" in m["perms"]:
        add("other anonymous (large blocks, unmatched stacks)", m)
    else:
        add("reserved (guards)", m)

verify = "verifying the edge" if os.environ.get("QRYTIDE_BENCH_VERIFY") else "--tls-insecure"
build = ", the MIPS build under qemu-mips, guest mappings only" if mips else ""
print(f"qrytide start, connected (4 channels, 10 rules, {verify}{build}), idle: {threads} threads")
print(f'  {"guest mappings" if mips else "smaps_rollup"}: Rss {mib(rollup.get("Rss", 0)):.1f} MiB, Pss {mib(rollup.get("Pss", 0)):.1f} MiB, '
      f'anonymous {mib(rollup.get("Anonymous", 0)):.1f} MiB, '
      f'file-backed {mib(rollup.get("Rss", 0) - rollup.get("Anonymous", 0)):.1f} MiB')
total = sum(split.values())
for what, k in sorted(split.items(), key=lambda kv: -kv[1]):
    note = f" ({stacks} of {threads} threads found)" if what == "thread stacks" else ""
    print(f"  {what:<52} {k:>7} KiB  {100 * k / total:5.1f} %{note}")

if malloc_xml:
    cmd = ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", f'call (void*)fopen("{malloc_xml}", "w")',
           "-ex", "call (int)malloc_info(0, $1)", "-ex", "call (int)fclose($1)"]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    try:
        tree = ET.parse(malloc_xml).getroot()
    except (OSError, ET.ParseError):
        print("  malloc_info: gdb could not ask the process")
        sys.exit(0)
    def sizes(node):
        free = sum(int(t.get("size")) for t in node.findall("total") if t.get("type") in ("fast", "rest"))
        held = sum(int(s.get("size")) for s in node.findall("system") if s.get("type") == "current")
        return held, free
    heaps = tree.findall("heap")
    print(f"  malloc_info: {len(heaps)} arenas")
    for h in heaps:
        held, free = sizes(h)
        print(f'    arena {h.get("nr"):>2}: held {held / 1024:8.0f} KiB, in use {(held - free) / 1024:8.0f} KiB, '
              f"free {free / 1024:8.0f} KiB")
    held, free = sizes(tree)
    mmapped = sum(int(t.get("size")) for t in tree.findall("total") if t.get("type") == "mmap")
    print(f"    all   : held {held / 1024:8.0f} KiB, in use {(held - free) / 1024:8.0f} KiB, free {free / 1024:8.0f} KiB;"
          f" blocks mapped on their own {mmapped / 1024:.0f} KiB")
PY
