# Sourced by scripts/run.sh and scripts/realrun.sh after they set out (the
# run's folder), applog and program (the command the simulator starts).
# VELMO_RUN_AS=USER runs the program as root for that user, as pkexec starts
# it for them: its window is then a process of that user's, and its folder and
# log are in that user's home. VELMO_RUN_AS=temp makes an account of this
# run's own for it, which served_cleanup removes.
served=${VELMO_RUN_AS:-}
served_made=
served_cleanup() {
  if [ -n "$served_made" ]; then
    pkill -KILL -u "$served_made" 2>/dev/null || true
    userdel "$served_made" >/dev/null 2>&1 || true
    rm -rf "$out/home-$served_made"
  fi
}
if [ -n "$served" ]; then
  if [ "$served" = temp ]; then
    served="velmo-run-$$"
    useradd --system --no-create-home --user-group --shell /usr/sbin/nologin --home-dir "$out/home-$served" "$served"
    served_made=$served
    mkdir -p "$out/home-$served"
    chown "$served:" "$out/home-$served"
    chmod 700 "$out/home-$served"
  fi
  served_uid=$(id -u "$served")
  served_home=$(getent passwd "$served" | cut -d: -f6)
  applog="$served_home/.config/Velmo/logs/velmo.log"
  rm -f "$applog"
  program=(env "PKEXEC_UID=$served_uid" "${program[@]}")
  echo "$(basename "$0" .sh): the program runs as root for $served (uid $served_uid); its window runs as $served"
fi
