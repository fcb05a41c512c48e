# Sourced by the benches that compare with an older commit: old_build
# makes that commit's kavmask once, into build-COMMIT/ (a worktree of it in
# WORK while it builds), and leaves it there for later runs.
#   old_build ROOT COMMIT WORK   (sets old to the build folder)
old_build() {
  local root=$1 commit=$2 work=$3
  old=$root/build-$commit
  [ -x "$old/bin/kavmask" ] && return
  git -C "$root" worktree add -f "$work/old-src" "$commit" >/dev/null 2>&1
  cmake -S "$work/old-src" -B "$old" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKAV_DEPS_DIR="$root/.deps" >/dev/null
  cmake --build "$old" --target kavmask -j"$(nproc)" >/dev/null
  git -C "$root" worktree remove --force "$work/old-src"
}
