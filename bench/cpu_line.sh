# Sourced by the benches: cpu_line prints the CPU that a figure belongs to,
# as lscpu names it (the same model name covers generations that differ
# several times in speed, so family and model too).
cpu_line() {
  echo "CPU: $(lscpu | sed -n 's/^Model name: *//p'), family $(lscpu | sed -n 's/^CPU family: *//p')" \
       "model $(lscpu | sed -n 's/^Model: *//p'), $(nproc) cores"
}
