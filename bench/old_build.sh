# Sourced by the benches that compare with an older commit: old_build
# makes that commit's TARGETs (default kavmask) once, into build-COMMIT/,
# from a worktree of it at build-COMMIT.src/ while it builds (the same path
# each time, so a later target builds in the same tree), and leaves them
# there for later runs. Older commits found the runtime and the float
# model in one folder (.deps/model/isnet.onnx): they get one of links to
# today's. Whatever int8 model such a build made, it runs the model this
# tree runs (model.sh's int8_model): mattes of both compare under the same
# model file.
#   old_build ROOT COMMIT [TARGET...]   (sets old to the build folder)
old_build() {
  local root=$1 commit=$2 target missing=() deps=$1/.deps/old-layout
  shift 2
  [ $# -gt 0 ] || set -- kavmask
  old=$root/build-$commit
  for target in "$@"; do [ -x "$old/bin/$target" ] || missing+=("$target"); done
  if [ ${#missing[@]} -gt 0 ]; then
    mkdir -p "$deps/model"
    ln -sfn "$root/.deps/onnxruntime" "$deps/onnxruntime"
    ln -sf "$float_model" "$deps/model/isnet.onnx"
    git -C "$root" worktree add -f "$old.src" "$commit" >/dev/null 2>&1
    cmake -S "$old.src" -B "$old" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKAV_DEPS_DIR="$deps" >/dev/null
    for target in "${missing[@]}"; do cmake --build "$old" --target "$target" -j"$(nproc)" >/dev/null; done
    git -C "$root" worktree remove --force "$old.src"
  fi
  if [ -e "$old/share/kavmask/isnet_int8.onnx" ]; then
    ln -sf "$int8_model" "$old/share/kavmask/isnet_int8.onnx"
  fi
}
