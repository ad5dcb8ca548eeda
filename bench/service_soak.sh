#!/usr/bin/env bash
# The service tunnel's endurance run beside `ssh -R` on loopback: streams per
# second through a started service tunnel and connections per second through
# an `ssh -R` forward (sshd with aes128-gcm) to the same echo service, the
# ratio of the two, and the resident memory after the warm-up and at the end.
#
#   bench/service_soak.sh [build-dir]     (a release build; default build/release)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
bench=$(bench_binary service_soak_bench "${1:-}")
echo_port=$(free_port)
start_ssh_forward "$echo_port"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
QRYTIDE_BENCH_ECHO_PORT=$echo_port QRYTIDE_BENCH_SSH_PORT=$forward_port \
  "$bench" --benchmark_format=json --benchmark_out="$work/out.json" --benchmark_out_format=json >/dev/null

python3 - "$work/out.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f'{b["name"]}: {b.get("error_message")}')
        continue
    print(f'tunnel streams/s      {b["streams_per_s"]:10.0f}')
    print(f'ssh -R connections/s  {b["ssh_conns_per_s"]:10.0f}')
    print(f'tunnel / ssh -R       {b["tunnel_over_ssh"]:10.2f}')
    print(f'RSS after warm-up     {b["rss_warm_MiB"]:10.1f} MiB')
    print(f'RSS at the end        {b["rss_end_MiB"]:10.1f} MiB ({b["rss_growth_KiB"]:+.0f} KiB)')
PY
