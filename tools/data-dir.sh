# Sourced by tools/run.sh: the program's data folder for a run.
#   run_data_dir CHECKOUT   prints the folder named by VOCARIN_DATA_DIR
#                           (default build/data) relative to the checkout;
#                           a relative name is taken from the checkout. Fails
#                           with a message when it lies outside the checkout,
#                           which is all the build root sees.
run_data_dir() {
  local src=$1 data=${VOCARIN_DATA_DIR:-build/data}
  case "$data" in /*) ;; *) data=$src/$data ;; esac
  # Taken as written: a link on the way is refused later, never followed.
  data=$(realpath -m -s -- "$data")
  case "$data/" in
    "$src"/?*/) printf '%s\n' "${data#"$src"/}" ;;
    *)
      echo "tools/run.sh: VOCARIN_DATA_DIR must name a folder inside the checkout ($src):" \
           "the program runs in the build root, which sees only the checkout" >&2
      return 2 ;;
  esac
}

#   data_dir_prepare CHECKOUT REL UID GID NAME
#                           run by root before it drops to the user: makes
#                           the folder REL of the checkout (build/home, the
#                           data folder) the user's. A missing one is made
#                           for the user; one that root left in an earlier
#                           run is handed over, once, with a message. It
#                           never follows a link: a link on the way, or
#                           files of a third owner inside (another user's
#                           history), stop it with a message. Each step
#                           enters a folder and checks it is the one it
#                           looked at, so a folder swapped for a link in
#                           between is refused too.
data_dir_prepare() (
  local src=$1 rel=$2 uid=$3 gid=$4 name=$5 part parts seen owners at=""
  _dd_refuse() { echo "tools/run.sh: $*" >&2; exit 1; }
  case "/$rel/" in */../*|*/./*|//) _dd_refuse "$rel is not a plain folder name inside the checkout" ;; esac
  cd -P -- "$src" || exit 1
  IFS=/ read -r -a parts <<<"$rel"
  local last=${parts[${#parts[@]}-1]}
  unset 'parts[${#parts[@]}-1]'
  # Enters the folder PART of the working folder, refusing a link.
  _dd_enter() {
    seen=$(stat -c '%F:%d:%i' -- "$1" 2>/dev/null) || return 1
    case "$seen" in
      directory:*) ;;
      "symbolic link":*) _dd_refuse "$at$1 is a link; remove it" ;;
      *) _dd_refuse "$at$1 is not a folder" ;;
    esac
    cd -- "$1" && [ "directory:$(stat -c '%d:%i' .)" = "$seen" ] || _dd_refuse "$at$1 changed while it was checked"
    at=$at$1/
  }
  for part in "${parts[@]}"; do
    [ -n "$part" ] || continue
    if ! _dd_enter "$part"; then
      mkdir -m 0755 -- "$part" 2>/dev/null || true
      _dd_enter "$part" || _dd_refuse "cannot make $at$part"
    fi
  done
  if ! seen=$(stat -c '%F' -- "$last" 2>/dev/null); then
    mkdir -m 0700 -- "$last" || _dd_refuse "cannot make $rel"
    chown -h -- "$uid:$gid" "$last"
    exit 0
  fi
  _dd_enter "$last"
  owners=$(find -P . ! -uid "$uid" -printf '%U\n' | sort -un | paste -sd' ' -)
  case " $owners " in
    "  ") exit 0 ;;
    " 0 ") ;;
    *) _dd_refuse "$rel holds files of other users (uid ${owners/0 /}) besides $name: it is not handed to $name (uid $uid); move them away first" ;;
  esac
  chown -hR -P -- "$uid:$gid" .
  echo "tools/run.sh: $rel held files of root from an earlier run; they now belong to $name (uid $uid)" >&2
)
