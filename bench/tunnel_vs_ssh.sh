#!/usr/bin/env bash
# Tunnel throughput beside a direct loopback transfer and an `ssh -R` forward
# on loopback, in one run, printed as MB/s and ratios.
#
#   bench/tunnel_vs_ssh.sh [build-dir]     (a release build; default build/release)
#
# Starts a throwaway sshd on a free loopback port (fresh host and client keys,
# aes128-gcm) and `ssh -R` forwarding a loopback port to the benchmark's
# upstream, runs tunnel_bench (1 stream, and 16 streams over 4 channels), and
# stops everything it started by its PID.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
[ -f "$build/build.ninja" ] || { echo "no build in $build (make one with: scripts/build release)" >&2; exit 2; }
ninja -C "$build" tunnel_bench >/dev/null
bench=$build/bench/tunnel_bench
[ -x "$bench" ] || bench=$(find "$build" -name tunnel_bench -type f -perm -u+x | head -1)

work=$(mktemp -d)
pids=()
made_run_sshd=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$made_run_sshd" ] && rmdir /run/sshd 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

sshd_port=$(free_port)
forward_port=$(free_port)
sink_port=$(free_port)
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_ed25519"
cp "$work/client_ed25519.pub" "$work/authorized_keys"
echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1-2 "$work/host_ed25519.pub")" >"$work/known_hosts"
cat >"$work/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
GatewayPorts no
X11Forwarding no
PrintMotd no
Ciphers aes128-gcm@openssh.com
EOF
if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd; made_run_sshd=1; fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_port "$sshd_port"
ssh -F /dev/null -i "$work/client_ed25519" -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
  -o BatchMode=yes -o IdentitiesOnly=yes -c aes128-gcm@openssh.com -o ExitOnForwardFailure=yes -N \
  -R "127.0.0.1:$forward_port:127.0.0.1:$sink_port" -p "$sshd_port" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" &
pids+=($!)
wait_port "$forward_port"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
QRYTIDE_BENCH_SINK_PORT=$sink_port QRYTIDE_BENCH_SSH_PORT=$forward_port \
  "$bench" --benchmark_repetitions="${QRYTIDE_BENCH_REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$work/out.json" \
  --benchmark_out_format=json >/dev/null

python3 - "$work/out.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(f'{b["name"]}: {b.get("error_message")}')
        continue
    if b.get("aggregate_name", "median") != "median":
        continue
    path, streams = b["name"].split("/")[0][3:], int(b["name"].split("/")[1])
    rows[(path, streams)] = b["bytes_per_second"] / 1e6
print(f'{"streams":>8} {"direct":>10} {"ssh -R":>10} {"tunnel":>10} {"tunnel/ssh":>11} {"per-channel":>12} {"/ssh":>6} {"tunnel/direct":>14}')
for n in (1, 16):
    d, s, t, e = (rows.get((p, n), float("nan")) for p in ("Direct", "SshR", "Tunnel", "TunnelEdgePerChannel"))
    print(f"{n:>8} {d:>10.1f} {s:>10.1f} {t:>10.1f} {t / s:>11.2f} {e:>12.1f} {e / s:>6.2f} {t / d:>14.3f}")
print("(MB/s, medians of the repetitions, run interleaved; the tunnel's 16 streams run over a pool of 4 data channels;")
print(" \"tunnel\": the fake edge serves all channels on one loop, \"per-channel\": each channel's edge end has a loop of its own)")
EOF
