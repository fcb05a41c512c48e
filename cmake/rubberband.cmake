# Rubber Band Library 3.3.0, vendored unmodified in third_party/rubberband,
# compiled from its single-file build with FFTW (double precision only) and
# libsamplerate: about a third fewer instructions than the library's own FFT,
# and the resampler the library is usually shipped with.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)

set(rubberband_dir ${PROJECT_SOURCE_DIR}/third_party/rubberband)
add_library(rubberband STATIC ${rubberband_dir}/single/RubberBandSingle.cpp)
target_compile_definitions(rubberband PRIVATE
  ALREADY_CONFIGURED HAVE_FFTW3 FFTW_DOUBLE_ONLY HAVE_LIBSAMPLERATE NO_TIMING NO_THREADING NO_THREAD_CHECKS)
# Not our code: its warnings are not ours to fix.
target_compile_options(rubberband PRIVATE -w)
target_include_directories(rubberband SYSTEM PUBLIC ${rubberband_dir})
target_link_libraries(rubberband PRIVATE PkgConfig::FFTW3 PkgConfig::SAMPLERATE)
# Clang calls libatomic for the library's lock-free checks; GCC inlines them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_link_libraries(rubberband PRIVATE atomic)
endif()
