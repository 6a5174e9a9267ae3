# Sourced by tools/run.sh: the program's data folder for a run.
#   run_data_dir CHECKOUT   prints the folder named by VOCARIN_DATA_DIR
#                           (default build/data) relative to the checkout;
#                           a relative name is taken from the checkout. Fails
#                           with a message when it lies outside the checkout,
#                           which is all the build root sees.
run_data_dir() {
  local src=$1 data=${VOCARIN_DATA_DIR:-build/data}
  case "$data" in /*) ;; *) data=$src/$data ;; esac
  data=$(realpath -m -- "$data")
  case "$data/" in
    "$src"/?*/) printf '%s\n' "${data#"$src"/}" ;;
    *)
      echo "tools/run.sh: VOCARIN_DATA_DIR must name a folder inside the checkout ($src):" \
           "the program runs in the build root, which sees only the checkout" >&2
      return 2 ;;
  esac
}

#   data_dir_own DIR UID GID NAME DROP...
#                           makes the data folder the user's before the
#                           program starts as that user (DROP... runs a
#                           command as the user): a missing one is made for
#                           the user; files another owner (root, in an
#                           earlier run) left in it are handed to the user,
#                           once, with a message. Symbolic links are changed
#                           themselves, never followed. Then models/custom is
#                           made as the user.
data_dir_own() {
  local dir=$1 uid=$2 gid=$3 name=$4 owners
  shift 4
  if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
    mkdir -p -- "$(dirname -- "$dir")"
    install -d -o "$uid" -g "$gid" -m 0700 -- "$dir"
  else
    owners=$(find "$dir" ! -uid "$uid" -printf '%u\n' 2>/dev/null | sort -u | paste -sd, -) || true
    if [ -n "$owners" ]; then
      chown -hR -- "$uid:$gid" "$dir"
      echo "data folder: ${dir#"$PWD"/} held files of $owners from an earlier run; they now belong to $name (uid $uid)" >&2
    fi
  fi
  if ! "$@" mkdir -p -- "$dir/models/custom"; then
    echo "tools/run.sh: the data folder $dir cannot be written as $name (uid $uid)" >&2
    return 1
  fi
}
