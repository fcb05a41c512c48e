# Sourced by the benches that compare with an older commit: old_build
# makes that commit's TARGETs (default kavmask) once, into build-COMMIT/,
# from a worktree of it at build-COMMIT.src/ while it builds (the same path
# each time, so a later target builds in the same tree), and leaves them
# there for later runs.
#   old_build ROOT COMMIT [TARGET...]   (sets old to the build folder)
old_build() {
  local root=$1 commit=$2 target missing=()
  shift 2
  [ $# -gt 0 ] || set -- kavmask
  old=$root/build-$commit
  for target in "$@"; do [ -x "$old/bin/$target" ] || missing+=("$target"); done
  [ ${#missing[@]} -gt 0 ] || return 0
  git -C "$root" worktree add -f "$old.src" "$commit" >/dev/null 2>&1
  cmake -S "$old.src" -B "$old" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKAV_DEPS_DIR="$root/.deps" >/dev/null
  for target in "${missing[@]}"; do cmake --build "$old" --target "$target" -j"$(nproc)" >/dev/null; done
  git -C "$root" worktree remove --force "$old.src"
}
