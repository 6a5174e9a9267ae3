#!/usr/bin/env bash
# Test services, started once for a whole test run:
#   source tests/kit/services.sh; services_start DIR; ...; services_stop
# services_start exports what the tests read:
#   DISPLAY, XAUTHORITY           virtual X display (Xvfb)
#   DBUS_SESSION_BUS_ADDRESS      private D-Bus session bus
#   PULSE_SERVER, PULSE_RUNTIME_PATH, PULSE_CLIENTCONFIG
#                                 private PulseAudio daemon (null sink
#                                 "vocarin_null" is the default sink)
#   VOCARIN_TEST_DISPLAY, VOCARIN_TEST_PULSE  set to 1 when each is up
#   GGML_VK_VISIBLE_DEVICES=0     mesa's lavapipe as Vulkan device 0
#   MESA_SHADER_CACHE_DIR         shader cache in the shared cache folder
#                                 (VOCARIN_CACHE), else in the build folder
#   GOMP_SPINCOUNT=10000          the short OpenMP spin the program gives its
#                                 workers: under ctest -j the runtime's
#                                 default spin stalls in-process engine tests
# A service that fails to start is reported and left out; the tests that
# need it then fail naming it.

_svc_pids=()

_svc_log() { printf 'services: %s\n' "$*" >&2; }

_svc_start_xvfb() {
  local dir=$1 fifo="$1/xvfb.displayfd" n
  rm -f "$fifo"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$fifo" >"$dir/xvfb.log" 2>&1 &
  _svc_pids+=($!)
  if ! read -r -t 20 n <"$fifo" || [ -z "$n" ]; then
    _svc_log "Xvfb did not start (see $dir/xvfb.log)"
    return 1
  fi
  export DISPLAY=":$n"
  export XAUTHORITY="$dir/xauthority"
  : >"$XAUTHORITY"
  export VOCARIN_TEST_DISPLAY=1
  _svc_log "virtual display $DISPLAY"
}

_svc_start_dbus() {
  local dir=$1 out
  if ! out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
               --address="unix:path=$dir/dbus-session" 2>"$dir/dbus.log"); then
    _svc_log "D-Bus session bus did not start (see $dir/dbus.log)"
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$out" | sed -n 1p)
  _svc_pids+=("$(printf '%s\n' "$out" | sed -n 2p)")
  _svc_log "D-Bus session bus $DBUS_SESSION_BUS_ADDRESS"
}

_svc_start_pulse() {
  local dir=$1/pulse i
  mkdir -p "$dir"; chmod 700 "$dir"
  export PULSE_RUNTIME_PATH=$dir
  export PULSE_STATE_PATH=$dir/state
  export PULSE_SERVER="unix:$dir/native"
  printf 'autospawn = no\n' >"$dir/client.conf"
  export PULSE_CLIENTCONFIG=$dir/client.conf
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
    --disallow-module-loading=no --use-pid-file=no --system=no -n \
    --load="module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    --load="module-null-sink sink_name=vocarin_null rate=48000 channels=2" \
    --load="module-always-sink" \
    >"$dir/pulseaudio.log" 2>&1 &
  _svc_pids+=($!)
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    _svc_log "PulseAudio did not start (see $dir/pulseaudio.log)"
    return 1
  fi
  pactl set-default-sink vocarin_null >/dev/null 2>&1 || true
  export VOCARIN_TEST_PULSE=1
  _svc_log "PulseAudio $PULSE_SERVER"
}

# services_start DIR [BUILD_DIR]
services_start() {
  local dir=$1 build=${2:-$1}
  mkdir -p "$dir"
  export XDG_RUNTIME_DIR=$dir/runtime
  mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  _svc_start_xvfb "$dir" || true
  _svc_start_dbus "$dir" || true
  _svc_start_pulse "$dir" || true
  export GGML_VK_VISIBLE_DEVICES=${GGML_VK_VISIBLE_DEVICES:-0}
  # Compiled shaders are paid once per machine and root, not once per clone.
  if [ -n "${VOCARIN_CACHE:-}" ] && mkdir -p "$VOCARIN_CACHE/mesa-shader-cache" 2>/dev/null &&
     [ -w "$VOCARIN_CACHE/mesa-shader-cache" ]; then
    export MESA_SHADER_CACHE_DIR=$VOCARIN_CACHE/mesa-shader-cache
  else
    export MESA_SHADER_CACHE_DIR=$build/mesa-shader-cache
    mkdir -p "$MESA_SHADER_CACHE_DIR"
  fi
  export MESA_SHADER_CACHE_MAX_SIZE=${MESA_SHADER_CACHE_MAX_SIZE:-2G}
  export GOMP_SPINCOUNT=${GOMP_SPINCOUNT:-10000}
  local icd
  for icd in /usr/share/vulkan/icd.d/lvp_icd*.json; do
    [ -f "$icd" ] && export VK_DRIVER_FILES=$icd VK_ICD_FILENAMES=$icd
  done
  return 0
}

services_stop() {
  local pid
  for pid in "${_svc_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${_svc_pids[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  _svc_pids=()
}
