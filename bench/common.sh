# Sourced by the benchmark scripts after they set `root` (the checkout):
# the benchmark binary of a release build, and a throwaway sshd on a free
# loopback port (fresh host and client keys, aes128-gcm) with an `ssh -R`
# forward of a loopback port to a local target, both stopped by their PIDs
# at exit.
#
#   root=$(cd "$(dirname "$0")/.." && pwd)
#   . "$root/bench/common.sh"
#   bench=$(bench_binary tunnel_bench "${1:-}")   # build dir: $1, else build/release
#   start_ssh_forward "$target_port"              # sets forward_port and ssh_pid
#
# Also provides free_port and wait_port, edge_tls_conf, `work` (a scratch
# folder) and an EXIT trap.

bench_binary() {
  local name=$1 build=${2:-$root/build/release} bin
  [ -f "$build/build.ninja" ] || { echo "no build in $build (make one with: scripts/build release)" >&2; return 2; }
  ninja -C "$build" "$name" >/dev/null
  bin=$build/bench/$name
  [ -x "$bin" ] || bin=$(find "$build" -name "$name" -type f -perm -u+x | head -1)
  echo "$bin"
}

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

# An OpenSSL configuration for the benchmark process alone (OPENSSL_CONF on
# its command line): its fake edges' TLS 1.3 servers then prefer
# TLS_AES_128_GCM_SHA256, the cipher of the ssh baseline (aes128-gcm), where
# the library's own order puts AES-256-GCM first. QRYTIDE_BENCH_EDGE_SUITES
# names other suites. The `qrytide start` a benchmark runs is given an
# environment of its own and keeps the library's defaults as a client.
edge_tls_conf() {
  cat >"$work/edge-openssl.cnf" <<CONF
openssl_conf = bench_conf
[bench_conf]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
Ciphersuites = ${QRYTIDE_BENCH_EDGE_SUITES:-TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256}
CONF
  echo "$work/edge-openssl.cnf"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

start_ssh_forward() {
  local target=$1 sshd_port
  sshd_port=$(free_port)
  forward_port=$(free_port)
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_ed25519"
  cp "$work/client_ed25519.pub" "$work/authorized_keys"
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1-2 "$work/host_ed25519.pub")" >"$work/known_hosts"
  cat >"$work/sshd_config" <<CONF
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
CONF
  if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd; made_run_sshd=1; fi
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  wait_port "$sshd_port"
  ssh -F /dev/null -i "$work/client_ed25519" -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    -o BatchMode=yes -o IdentitiesOnly=yes -c aes128-gcm@openssh.com -o ExitOnForwardFailure=yes -N \
    -R "127.0.0.1:$forward_port:127.0.0.1:$target" -p "$sshd_port" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" &
  ssh_pid=$!
  pids+=($ssh_pid)
  wait_port "$forward_port"
}
