#!/usr/bin/env bash
# Two program instances, "host" and "viewer", each with its own local data folder (and, when given,
# its own X display), and our relay server on 127.0.0.1 with a CA and certificate made for this run.
# Run inside a network namespace of its own (unshare -rn), so nothing can reach any address but this
# namespace's loopback.
#
#   two_pcs.sh PROGRAM SERVER WORK [HOST_DISPLAY VIEWER_DISPLAY]
#
# WORK/pids gets "server PID", "host PID", "viewer PID" and then "started". Ends when either
# program ends, stopping the rest.
set -u
program=$1
server=$2
work=$3
declare -A display=([host]=${4:-${DISPLAY:-}} [viewer]=${5:-${DISPLAY:-}})
ip link set lo up

pki=$work/pki
mkdir -p "$pki"
printf 'cn = "Quillmarch test CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$pki/ca.tmpl"
printf 'cn = "Quillmarch test server"\nip_address = "127.0.0.1"\nsigning_key\ntls_www_server\nexpiration_days = 2\n' \
  >"$pki/server.tmpl"
certtool --generate-privkey --key-type=ed25519 --outfile "$pki/ca.key" 2>/dev/null
certtool --generate-self-signed --load-privkey "$pki/ca.key" --template "$pki/ca.tmpl" \
  --outfile "$pki/ca.pem" 2>/dev/null
certtool --generate-privkey --key-type=ed25519 --outfile "$pki/server.key" 2>/dev/null
certtool --generate-certificate --load-privkey "$pki/server.key" --load-ca-certificate "$pki/ca.pem" \
  --load-ca-privkey "$pki/ca.key" --template "$pki/server.tmpl" --outfile "$pki/server.pem" 2>/dev/null

"$server" --certificate "$pki/server.pem" --key "$pki/server.key" --listen 127.0.0.1 \
  --quic 127.0.0.1:0 --tunnel 127.0.0.1:0 --ping 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
pids=($!)
echo "server $!" >>"$work/pids"
for _ in $(seq 400); do
  grep -qx ready "$work/server.out" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || exit 1
  sleep 0.05
done
grep -qx ready "$work/server.out" || exit 1
bound() { awk -v name="$1" '$1 == name { print $2 }' "$work/server.out"; }

for name in host viewer; do
  data=$work/$name
  mkdir -p "$data/Quillmarch" "$data/incoming" "$data/home"
  "$server" --set-client-settings "$data/Quillmarch/settings.json" germany_health= \
    remote_name="Второй компьютер" incoming_folder="$data/incoming" public_relay="$(bound quic)" \
    vpn_relay= relay_certificate="$pki/ca.pem" server_name=127.0.0.1 russia_health="$(bound ping)" || exit 1
  DISPLAY="${display[$name]}" LOCALAPPDATA="$data" HOME="$data/home" "$program" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  echo "$name $!" >>"$work/pids"
done
echo started >>"$work/pids"
wait -n "${pids[1]}" "${pids[2]}"
kill "${pids[@]}" 2>/dev/null
wait
