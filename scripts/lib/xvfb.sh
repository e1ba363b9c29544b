# Sourced by the scripts that need a display: start_xvfb starts Xvfb on a free display number,
# exports DISPLAY and sets xvfb_pid (the caller stops it); it fails when Xvfb did not come up.
start_xvfb() {
  local display_file display
  # Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
  display_file=$(mktemp -t mivo-display-XXXXXX)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  display=$(head -n1 "$display_file" 2>/dev/null || true)
  rm -f "$display_file"
  [ -n "$display" ] || return 1
  export DISPLAY=":$display"
}
