# Sourced by scripts/test and scripts/run: a private X server and sound server for this run,
# with HOME and the cache folders in a temporary folder so nothing writes into the user's home.
# qm_env_start sets DISPLAY, PULSE_SERVER, HOME, XDG_* and QM_ENV_DIR; qm_env_stop ends them.

qm_env_pids=()

qm_env_start() {
  QM_ENV_DIR=$(mktemp -d "${TMPDIR:-/tmp}/quillmarch-env.XXXXXX")
  export QM_ENV_DIR
  mkdir -p "$QM_ENV_DIR/home" "$QM_ENV_DIR/run" "$QM_ENV_DIR/cache"
  chmod 700 "$QM_ENV_DIR/run"
  export HOME="$QM_ENV_DIR/home"
  export XDG_RUNTIME_DIR="$QM_ENV_DIR/run"
  export XDG_CACHE_HOME="$QM_ENV_DIR/cache"
  export XDG_CONFIG_HOME="$QM_ENV_DIR/home/.config"
  export XDG_DATA_HOME="$QM_ENV_DIR/home/.local/share"
  unset DBUS_SESSION_BUS_ADDRESS
  qm_start_xvfb
  qm_start_pulse
}

qm_start_xvfb() {
  local fifo="$QM_ENV_DIR/display"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" \
    >"$QM_ENV_DIR/xvfb.log" 2>&1 &
  qm_env_pids+=($!)
  local number
  if ! read -r -t 20 number <"$fifo"; then
    echo "Xvfb did not start (see $QM_ENV_DIR/xvfb.log)" >&2
    return 1
  fi
  export DISPLAY=":$number"
}

qm_start_pulse() {
  local dir="$QM_ENV_DIR/pulse"
  mkdir -p "$dir"
  cat >"$dir/ci.pa" <<PA
.fail
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=quill_null rate=48000 channels=2 format=s16le
set-default-sink quill_null
set-default-source quill_null.monitor
PA
  env -u DISPLAY pulseaudio -n -F "$dir/ci.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit --use-pid-file=no --realtime=no --high-priority=no \
    --log-target=file:"$dir/pa.log" >/dev/null 2>&1 &
  qm_env_pids+=($!)
  export PULSE_SERVER="unix:$dir/native"
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "PulseAudio did not start (see $dir/pa.log)" >&2
  return 1
}

qm_env_stop() {
  local pid
  for pid in "${qm_env_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${qm_env_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  qm_env_pids=()
  if [ -n "${QM_ENV_DIR:-}" ]; then
    rm -rf "$QM_ENV_DIR"
  fi
}
