# Finds every third-party dependency. Each one comes from a Debian package;
# a missing one stops the configure step with the package to install.

macro(quorvel_require found package what)
  if(NOT ${found})
    message(FATAL_ERROR
      "quorvel needs ${what}: install the Debian package '${package}' "
      "(scripts/setup installs every dependency).")
  endif()
endmacro()

find_package(Threads REQUIRED)

find_package(absl CONFIG QUIET)
quorvel_require(absl_FOUND libabsl-dev "abseil")

find_package(TBB CONFIG QUIET)
quorvel_require(TBB_FOUND libtbb-dev "oneTBB")

find_package(mimalloc CONFIG QUIET)
quorvel_require(mimalloc_FOUND libmimalloc-dev "mimalloc")

find_package(zstd CONFIG QUIET)
if(NOT zstd_FOUND)
  find_library(QUORVEL_ZSTD_LIB zstd)
  find_path(QUORVEL_ZSTD_INCLUDE zstd.h)
  quorvel_require(QUORVEL_ZSTD_LIB libzstd-dev "zstd")
  add_library(zstd::libzstd_shared UNKNOWN IMPORTED)
  set_target_properties(zstd::libzstd_shared PROPERTIES
    IMPORTED_LOCATION "${QUORVEL_ZSTD_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_ZSTD_INCLUDE}")
endif()

find_package(Boost 1.74 QUIET)
quorvel_require(Boost_FOUND libboost-dev "Boost")

find_path(QUORVEL_NLOHMANN_INCLUDE nlohmann/json.hpp)
quorvel_require(QUORVEL_NLOHMANN_INCLUDE nlohmann-json3-dev "nlohmann/json")

find_path(QUORVEL_TSL_INCLUDE tsl/ordered_map.h)
quorvel_require(QUORVEL_TSL_INCLUDE libtsl-ordered-map-dev "tsl::ordered_map")
add_library(quorvel_tsl INTERFACE)
target_include_directories(quorvel_tsl SYSTEM INTERFACE "${QUORVEL_TSL_INCLUDE}")

find_library(QUORVEL_RE2_LIB re2)
find_path(QUORVEL_RE2_INCLUDE re2/re2.h)
quorvel_require(QUORVEL_RE2_LIB libre2-dev "RE2")
add_library(quorvel_re2 INTERFACE)
target_link_libraries(quorvel_re2 INTERFACE "${QUORVEL_RE2_LIB}")
target_include_directories(quorvel_re2 SYSTEM INTERFACE "${QUORVEL_RE2_INCLUDE}")

find_package(ICU QUIET COMPONENTS uc i18n)
quorvel_require(ICU_FOUND libicu-dev "ICU")

if(QUORVEL_BUILD_TESTS)
  find_package(GTest CONFIG QUIET)
  quorvel_require(GTest_FOUND libgtest-dev "GoogleTest")
endif()

if(QUORVEL_BUILD_BENCHMARKS)
  find_package(benchmark CONFIG QUIET)
  quorvel_require(benchmark_FOUND libbenchmark-dev "Google Benchmark")
endif()

# BLAKE3 comes as the official C sources inside Debian's Rust crate package;
# it is built here as a static library with the x86-64 assembly kernels.
file(GLOB QUORVEL_BLAKE3_DIRS LIST_DIRECTORIES true
     "/usr/share/cargo/registry/blake3-*/c")
list(SORT QUORVEL_BLAKE3_DIRS)
list(LENGTH QUORVEL_BLAKE3_DIRS _blake3_count)
if(_blake3_count EQUAL 0)
  message(FATAL_ERROR
    "quorvel needs the BLAKE3 C sources: install the Debian package "
    "'librust-blake3-dev' (scripts/setup installs every dependency).")
endif()
list(GET QUORVEL_BLAKE3_DIRS -1 QUORVEL_BLAKE3_DIR)
add_library(quorvel_blake3 STATIC
  "${QUORVEL_BLAKE3_DIR}/blake3.c"
  "${QUORVEL_BLAKE3_DIR}/blake3_dispatch.c"
  "${QUORVEL_BLAKE3_DIR}/blake3_portable.c"
  "${QUORVEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S"
  "${QUORVEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S"
  "${QUORVEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S"
  "${QUORVEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(quorvel_blake3 SYSTEM PUBLIC "${QUORVEL_BLAKE3_DIR}")
# Third-party code: our warning set is not theirs.
target_compile_options(quorvel_blake3 PRIVATE -w)

if(QUORVEL_BUILD_PYTHON)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH
      "Interpreter the extension is built for (Debian's CPython)")
  find_package(Python 3.9 QUIET COMPONENTS Interpreter Development.Module)
  quorvel_require(Python_FOUND python3-dev "the CPython headers")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
    OUTPUT_VARIABLE QUORVEL_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _numpy_result ERROR_QUIET)
  if(NOT _numpy_result EQUAL 0)
    set(QUORVEL_NUMPY_INCLUDE "")
  endif()
  quorvel_require(QUORVEL_NUMPY_INCLUDE python3-numpy "NumPy")
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
  quorvel_require(pybind11_FOUND pybind11-dev "pybind11")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import pytest"
    RESULT_VARIABLE _pytest_result OUTPUT_QUIET ERROR_QUIET)
  if(QUORVEL_BUILD_TESTS AND NOT _pytest_result EQUAL 0)
    message(FATAL_ERROR
      "quorvel's Python tests need pytest: install the Debian package "
      "'python3-pytest' (scripts/setup installs every dependency).")
  endif()
endif()
