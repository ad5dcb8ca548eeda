#!/usr/bin/env bash
# Every HTTP rule path beside nginx in one run: the HTTP engine, the static
# file server (4 KiB requests and one 256 MiB download), the relay chain with
# the reverse proxy, and an HTTPS rule through the tunnel, each against nginx
# with one worker doing the same. Prints ours, nginx's figure, the ratio and
# the CPU each spent (per request, or per GB for the download): on a host
# whose hypervisor takes CPU time away, the CPU ratio swings less.
#
#   bench/http_vs_nginx.sh [build-dir]     (a release build; default build/release)
#
# QRYTIDE_BENCH_REPETITIONS (default 3) rounds are run, each round running
# every bench once in turn, so that a load change on a shared machine meets
# all of them; the table gives the medians and the spread of the ratios.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/common.sh"
benches=(http_server_bench file_server_bench relay_proxy_bench site_tls_bench)
declare -A bin
for b in "${benches[@]}"; do bin[$b]=$(bench_binary "$b" "${1:-}"); done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
reps=${QRYTIDE_BENCH_REPETITIONS:-3}
for ((i = 1; i <= reps; i++)); do
  for b in "${benches[@]}"; do
    TMPDIR=$work "${bin[$b]}" --benchmark_format=json --benchmark_out="$work/$b.$i.json" \
      --benchmark_out_format=json >/dev/null
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work" "$reps" <<'PY'
import json, statistics, sys
work, reps = sys.argv[1], int(sys.argv[2])
runs = {}
for b in ("http_server_bench", "file_server_bench", "relay_proxy_bench", "site_tls_bench"):
    for i in range(1, reps + 1):
        for row in json.load(open(f"{work}/{b}.{i}.json"))["benchmarks"]:
            if row.get("error_occurred"):
                print(f'{b}: {row.get("error_message")}')
                continue
            for k, v in row.items():
                if isinstance(v, (int, float)):
                    runs.setdefault((b, k), []).append(v)
rows = [
    ("http_server_bench, req/s", "http_server_bench", "engine_rps", "nginx_rps", "engine_cpu_us_per_req", "nginx_cpu_us_per_req", "us/req", 1.0),
    ("file_server_bench, 4 KiB files, req/s", "file_server_bench", "ours_4k_rps", "nginx_4k_rps", "ours_4k_cpu_us_per_req", "nginx_4k_cpu_us_per_req", "us/req", 0.9),
    ("file_server_bench, one 256 MiB download, MB/s", "file_server_bench", "ours_256m_MBps", "nginx_256m_MBps", "ours_256m_cpu_s_per_GB", "nginx_256m_cpu_s_per_GB", "s/GB", 0.9),
    ("relay_proxy_bench (chain + reverse proxy to nginx), req/s", "relay_proxy_bench", "chain_rps", "nginx_proxy_rps", "chain_cpu_us_per_req", "nginx_proxy_cpu_us_per_req", "us/req", 0.9),
    ("site_tls_bench (HTTPS rule through the tunnel), req/s", "site_tls_bench", "site_rps", "nginx_tls_proxy_rps", "site_cpu_us_per_req", "nginx_tls_proxy_cpu_us_per_req", "us/req", 0.5),
]
med = lambda b, k: statistics.median(runs[(b, k)]) if runs.get((b, k)) else float("nan")
print("| bench | ours | nginx (1 worker) | ratio (min-max) | target | our CPU | nginx CPU | CPU ratio |")
print("|---|---|---|---|---|---|---|---|")
def ratio(b, num, den):
    rs = [x / y for x, y in zip(runs.get((b, num), []), runs.get((b, den), [])) if y > 0]
    return statistics.median(rs) if rs else float("nan"), rs
for name, b, ours, theirs, cpu, theirCpu, unit, target in rows:
    o, t, c, tc = med(b, ours), med(b, theirs), med(b, cpu), med(b, theirCpu)
    r, ratios = ratio(b, ours, theirs)
    cr, _ = ratio(b, theirCpu, cpu)
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"
    print(f"| {name} | {o:,.0f} | {t:,.0f} | {r:.2f} ({spread}) | >= {target} | {c:.2f} {unit} | {tc:.2f} {unit} | {cr:.2f} |")
print(f"(medians of {reps} rounds; each ratio is ours / nginx within one round; our CPU: the bench process's")
print(" user+system CPU per request (per GB for the download); the TLS row's process holds the fake edge too;")
print(" nginx CPU: its master's and workers'; CPU ratio: nginx's CPU / ours within a round, so above 1 is cheaper)")
PY
