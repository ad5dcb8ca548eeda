#!/usr/bin/env bash
# Tunnel throughput beside a direct loopback transfer and an `ssh -R` forward
# on loopback, in one run, printed as MB/s and ratios; and the CPU time per GB
# moved of the `qrytide start` process beside that of the `ssh` client.
#
#   bench/tunnel_vs_ssh.sh [build-dir]     (a release build; default build/release)
#
# Starts a throwaway sshd on a free loopback port (fresh host and client keys,
# aes128-gcm) and `ssh -R` forwarding a loopback port to the benchmark's
# upstream, runs tunnel_bench (1 stream, and 16 streams over 4 channels; its
# "start" row runs the built `qrytide start` of the same build dir), and stops
# everything it started by its PID. The fake edges prefer TLS_AES_128_GCM_SHA256,
# the ssh forward's cipher (bench/common.sh's edge_tls_conf;
# QRYTIDE_BENCH_EDGE_SUITES=TLS_AES_256_GCM_SHA384 measures the library's first
# choice instead).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
bench=$(bench_binary tunnel_bench "${1:-}")
cli=$(dirname "$(dirname "$bench")")/qrytide
ninja -C "$(dirname "$cli")" qrytide >/dev/null
sink_port=$(free_port)
start_ssh_forward "$sink_port"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
OPENSSL_CONF=$(edge_tls_conf) QRYTIDE_BENCH_SINK_PORT=$sink_port QRYTIDE_BENCH_SSH_PORT=$forward_port QRYTIDE_BENCH_SSH_PID=$ssh_pid QRYTIDE_BENCH_CLI=$cli TMPDIR=$work \
  "$bench" --benchmark_repetitions="${QRYTIDE_BENCH_REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$work/out.json" \
  --benchmark_out_format=json >/dev/null

python3 - "$work/out.json" <<'EOF'
import json, os, sys
rows, cpu = {}, {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f'{b["name"]}: {b.get("error_message")}')
        continue
    if b.get("aggregate_name", "median") != "median":
        continue
    path, streams = b["name"].split("/")[0][3:], int(b["name"].split("/")[1])
    rows[(path, streams)] = b["bytes_per_second"] / 1e6
    if "cpu_s_per_GB" in b:
        cpu[(path, streams)] = b["cpu_s_per_GB"]
print(f'{"streams":>8} {"direct":>10} {"ssh -R":>10} {"tunnel":>10} {"tunnel/ssh":>11} {"per-channel":>12} {"/ssh":>6} {"tunnel/direct":>14} {"start":>10} {"start/tunnel":>13}')
for n in (1, 16):
    d, s, t, e, q = (rows.get((p, n), float("nan")) for p in ("Direct", "SshR", "Tunnel", "TunnelEdgePerChannel", "Start"))
    print(f"{n:>8} {d:>10.1f} {s:>10.1f} {t:>10.1f} {t / s:>11.2f} {e:>12.1f} {e / s:>6.2f} {t / d:>14.3f} {q:>10.1f} {q / t:>13.2f}")
print("(MB/s, medians of the repetitions, run interleaved; the tunnel's 16 streams run over a pool of 4 data channels;")
print(" \"tunnel\": the fake edge serves all channels on one loop, \"per-channel\": each channel's edge end has a loop of its own,")
print(" \"start\": the built qrytide start on a fake edge that serves each of its four channels on a loop of its own)")
print()
print(f'{"streams":>8} {"start MB/s":>11} {"ssh -R MB/s":>12} {"start/ssh":>10}   {"start CPU s/GB":>15} {"ssh CPU s/GB":>13} {"start/ssh":>10}')
for n in (1, 16):
    q, s = rows.get(("Start", n), float("nan")), rows.get(("SshR", n), float("nan"))
    cq, cs = cpu.get(("Start", n), float("nan")), cpu.get(("SshR", n), float("nan"))
    print(f"{n:>8} {q:>11.1f} {s:>12.1f} {q / s:>10.2f}   {cq:>15.3f} {cs:>13.3f} {cq / cs:>10.2f}")
print("(CPU: user + system seconds per GB moved, all threads of the qrytide start process against the ssh client")
print(" process, medians of the repetitions; the sshd and the fake edge are not counted;")
print(f' the fake edge\'s TLS 1.3 suites: {os.environ.get("QRYTIDE_BENCH_EDGE_SUITES") or "TLS_AES_128_GCM_SHA256 first"}, ssh: aes128-gcm)')
EOF
