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
