#!/bin/sh
# The envelope's CV bundle in jalv under a JACK server of its own (the dummy
# backend): gated by a gate file that jack-play plays (zero-order hold,
# which keeps the bits), and in a second run by notes from jack_midiseq;
# jack_capture records the gate and the output, and the output must be
# pxhost's render of the recorded gate, bit for bit (for the notes, after
# alignment on a rise of the output from 0 V). The gate as recorded is the
# one jalv was given: on a loaded machine the player may fall behind its
# file, which changes the gate, not what the plugin must make of it.
# A third run is a saved state brought back: STATE_TOOL saves one with
# settings other than the defaults as jalv's own save does (jalv's console
# cannot save), `jalv -l` loads it, jalv must show the values, and the
# played gate must give pxhost's render with those settings.
#   jalv_compare.sh WORK LV2_DIR PXHOST MODULE WAV_TOOL STATE_TOOL
# Every wait is for a state (a port there, a file complete, a process gone),
# and every server and client started is stopped by its PID.
set -eu
work=$1 lv2=$(cd "$2" && pwd) pxhost=$3 module=$4 wav_tool=$5 state_tool=$6

# On a loaded machine the server now and then refuses a new client (jalv's,
# a player's or jack_connect's) while it still tells the ones that just
# closed of it ("Cannot create new client" in its log): the machine's
# moment, not the plugin's doing. A run that failed so is made again, up to
# three runs, each refusal said; any other failure stands.
if [ -z "${JALV_COMPARE_RUN:-}" ]; then
  run=1
  while :; do
    status=0
    JALV_COMPARE_RUN=$run sh "$0" "$@" || status=$?
    if [ $status -ne 0 ] && [ $status -ne 77 ] && [ $run -lt 3 ] &&
      grep -q "Cannot create new client" "$work/jackd.log" 2>/dev/null; then
      echo "jalv_compare: the JACK server refused a client in run $run; again" >&2
      run=$((run + 1))
      continue
    fi
    exit $status
  done
fi
uri=urn:pyxwerk:lv2:JTB_8stageEnv1:cv
rate=48000
rm -rf "$work"
mkdir -p "$work"
# JACK's registry of servers in /dev/shm has a few slots and frees one only
# for a server of the same name: one killed outright keeps its slot. So the
# server's name is one of four, the first whose lock this run can take: a
# slot a killed server left is taken back by the next server of its name,
# and runs side by side each hold a name of their own. The lock goes with
# the run's process, however it ends; its file is opened to append, so no
# link in the shared folder can make it truncate anything.
JACK_DEFAULT_SERVER=""
for k in 0 1 2 3; do
  exec 9>>"${TMPDIR:-/tmp}/px_lv2_jack_$k.lock"
  if flock -n 9; then
    JACK_DEFAULT_SERVER="px_lv2_$k"
    break
  fi
  exec 9>&-
done
[ -n "$JACK_DEFAULT_SERVER" ] || { echo "jalv_compare: four runs of this test hold every JACK server name" >&2; exit 1; }
export JACK_DEFAULT_SERVER
export JACK_NO_AUDIO_RESERVATION=1
pids=""
stop() {
  exec 3>&- 4>&-
  # The clients first and the server last, each gone before the next is
  # asked: a server that goes before its clients leaves its entry in JACK's
  # registry of servers in /dev/shm, which holds only a few.
  reversed=""
  for pid in $pids; do reversed="$pid $reversed"; done
  # Each gone, or, if it will not go on SIGTERM, killed outright.
  for pid in $reversed; do
    kill "$pid" 2>/dev/null || true
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 100 ]; do
      n=$((n + 1))
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=""
}
trap stop EXIT INT TERM

# Waits until `jack_lsp` lists the port $1 (the server answers at once).
port_there() {
  n=0
  until jack_lsp 2>/dev/null | grep -qx "$1"; do
    n=$((n + 1))
    [ $n -lt 600 ] || { echo "jalv_compare: no port $1" >&2; exit 1; }
    sleep 0.05
  done
}

# A client slow to answer on a loaded machine is waited for, not dropped:
# synchronous, the server finishes every client's cycle before the next, so
# a busy machine makes the run slower, never a cycle one client skipped.
# Its log goes on from one server to the next: the run's refusals are all
# there for the retry above to read.
server() {
  jackd --sync --no-realtime -t 20000 -n "$JACK_DEFAULT_SERVER" -d dummy -r $rate -p 256 >>"$work/jackd.log" 2>&1 &
  pids="$pids $!"
  if ! jack_wait -w -t 30 >/dev/null 2>&1; then
    cat "$work/jackd.log"
    # JACK's registry of servers in /dev/shm keeps the entries of servers that
    # were killed outright, up to its limit: the machine's state, not the
    # plugin's; the test is skipped (CTest's SKIP_RETURN_CODE) and says so.
    if grep -q "Too many servers" "$work/jackd.log"; then
      echo "jalv_compare: JACK refuses another server: its registry in /dev/shm is full of servers killed outright" >&2
      exit 77
    fi
    echo "jalv_compare: no JACK server" >&2
    exit 1
  fi
}
server
# jalv runs until its input closes: a FIFO this script holds open.
mkfifo "$work/jalv.in"
LV2_PATH=$lv2 jalv -n env -c sustain_point=3 -c rate_1=4 "$uri" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
pids="$pids $!"
exec 3>"$work/jalv.in"
port_there env:env_out

# Connects port $1 to port $2, and waits until they are. On a loaded machine
# the server may refuse a new client for a moment (it is still telling the
# ones that just closed, jack_lsp's among them): the connection is asked
# again until it is there.
connect() {
  n=0
  until jack_connect "$1" "$2" >/dev/null 2>&1 || jack_lsp -c "$1" 2>/dev/null | grep -qx "   $2"; do
    n=$((n + 1))
    [ $n -lt 600 ] || { echo "jalv_compare: could not connect $1 to $2" >&2; exit 1; }
    sleep 0.05
  done
}

# One recording of 3 s of the server's frames, channel 2 the output port
# $3: started with the transport when $4 is "transport" (the player starts
# with it), at once otherwise.
record() { # $1 file, $2 source port for channel 1, $3 output port, $4
  if [ "${4:-}" = transport ]; then when=-jt; else when=; fi
  jack_capture -mc -ns $when -d 3 -b FLOAT -c 2 -fn "$1" >"$work/capture.log" 2>&1 &
  capture=$!
  pids="$pids $capture"
  port_there jack_capture:input2
  connect "$2" jack_capture:input1
  connect "$3" jack_capture:input2
  if [ -n "$when" ]; then
    n=0
    until echo play | jack_transport >/dev/null 2>&1; do
      n=$((n + 1))
      [ $n -lt 600 ] || { echo "jalv_compare: could not start the transport" >&2; exit 1; }
      sleep 0.05
    done
  fi
}

# The gate file played into the plugin NAME ($1) and recorded with its
# output into $2 (channel 1 the played gate, channel 2 the output); then
# split into $2-gate.wav and $2-out.wav, the gate checked to be there. Its
# ring buffer holds the whole file: no disk read can come late.
play_and_record() { # $1 jalv client name, $2 path without .wav
  jack-play -t -c 3 -b 65536 "$work/gate.wav" >"$2-play.log" 2>&1 &
  player=$!
  pids="$pids $player"
  port_there "jack-play-$player:out_1"
  connect "jack-play-$player:out_1" "$1:gate_in"
  record "$2.wav" "jack-play-$player:out_1" "$1:env_out" transport
  wait "$capture" || true
  "$wav_tool" channel "$2.wav" 1 "$2-gate.wav"
  "$wav_tool" channel "$2.wav" 2 "$2-out.wav"
  "$wav_tool" loud "$2-gate.wav" || { echo "jalv_compare: the recording holds no gate" >&2; exit 1; }
}

# The player's first cycle comes before the recording's first: the file
# starts with 0.1 s at 0 V, of which the recording may miss the start while
# holding every change jalv was given.
"$wav_tool" signals "$work/signals.wav" $rate 48000 5 gate
"$wav_tool" pad "$work/signals.wav" 4800 "$work/gate.wav"
play_and_record env "$work/played"
"$pxhost" render "$module" --sample-rate $rate --frames 144000 --set 'Sustain Point=3' --set 'Rate 1=4' \
  --input "Gate In=$work/played-gate.wav#1:gate" --audio "$work/pxhost.wav" >"$work/pxhost.log" 2>&1
"$wav_tool" compare "$work/played-out.wav" "$work/pxhost.wav"
kill "$player" 2>/dev/null || true

# The second run: notes from jack_midiseq, a loop of 1 s with one note held
# for 20000 frames; the envelope is at rest again long before the next. The
# recording, 3 s from whenever it starts, is aligned on a rise of the output
# from 0 V: a note on.
jack_midiseq notes 48000 0 60 20000 >"$work/midiseq.log" 2>&1 &
pids="$pids $!"
port_there notes:out
connect notes:out env:midi
record "$work/notes.wav" env:env_out env:env_out
wait "$capture" || true
"$pxhost" render "$module" --sample-rate $rate --frames 48000 --set 'Sustain Point=3' --set 'Rate 1=4' \
  --at '0:Gate In=10' --at '20000:Gate In=0' --audio "$work/pxhost-notes.wav" >"$work/pxhost.log" 2>&1
"$wav_tool" onset "$work/notes.wav" "$work/pxhost-notes.wav" 48000

# The third run: a state saved with settings other than the defaults and
# the first run's, loaded by a jalv of its own with `jalv -l`, which prints
# the controls' values as it starts (line-buffered, so they are there to
# wait for), then gated as in the first run. The settings change this
# gate's output (checked on pxhost's renders): a state ignored cannot pass.
# On a server of its own, whose transport has not started: the player and
# the recording start together with it, as in the first run.
stop
server
state="sustain_point=5 release_stage=7 rate_1=6 level_2=3.5 rate_scale_secs=1"
# shellcheck disable=SC2086
LV2_PATH=$lv2 "$state_tool" save "$uri" "$work/state" $state
# The state holds the ports' values and the plugin's own.
grep -qF "<$uri#sustain_point> \"5\"" "$work/state/state.ttl" \
  || { cat "$work/state/state.ttl"; echo "jalv_compare: the saved state holds none of the plugin's own" >&2; exit 1; }
mkfifo "$work/jalv-state.in"
LV2_PATH=$lv2 stdbuf -oL jalv -n envs -l "$work/state" "$uri" <"$work/jalv-state.in" >"$work/jalv-state.log" 2>&1 &
pids="$pids $!"
exec 4>"$work/jalv-state.in"
port_there envs:env_out
# Each control's line once jalv has printed it, then its value.
for setting in $state; do
  symbol=${setting%%=*}
  n=0
  until grep -q "^$symbol = " "$work/jalv-state.log"; do
    n=$((n + 1))
    [ $n -lt 600 ] || { cat "$work/jalv-state.log"; echo "jalv_compare: jalv printed no $symbol" >&2; exit 1; }
    sleep 0.05
  done
  grep -qx "$symbol = $(printf '%f' "${setting#*=}")" "$work/jalv-state.log" \
    || { cat "$work/jalv-state.log"; echo "jalv_compare: jalv -l did not bring back $setting" >&2; exit 1; }
done
play_and_record envs "$work/state"
# pxhost's render of the recorded gate into $1, with the --set arguments
# that follow.
render() {
  out=$1
  shift
  "$pxhost" render "$module" --sample-rate $rate --frames 144000 "$@" \
    --input "Gate In=$work/state-gate.wav#1:gate" --audio "$out" >"$work/pxhost.log" 2>&1
}
# The state's settings, by pin name.
render "$work/pxhost-state.wav" --set 'Sustain Point=5' --set 'Release Stage=7' --set 'Rate 1=6' --set 'Level 2=3.5' \
  --set 'Rate Scale (Secs)=1'
render "$work/pxhost-defaults.wav"
if "$wav_tool" compare "$work/pxhost-state.wav" "$work/pxhost-defaults.wav" >/dev/null 2>&1; then
  echo "jalv_compare: the state's settings do not change this gate's output; choose others" >&2
  exit 1
fi
"$wav_tool" compare "$work/state-out.wav" "$work/pxhost-state.wav"
