# Turns the flavour cache variables into compile definitions and flags.

function(zs_version_code out text)
  string(REPLACE "." ";" parts "${text}")
  list(LENGTH parts n)
  list(GET parts 0 a)
  list(GET parts 1 b)
  set(c 0)
  if(n GREATER 2)
    list(GET parts 2 c)
  endif()
  math(EXPR code "(${a} << 16) + (${b} << 8) + ${c}")
  set(${out} ${code} PARENT_SCOPE)
endfunction()

if(KSIM_SERIES STREQUAL "3.0")
  set(_series_code "3.0.0")
elseif(KSIM_SERIES MATCHES "^2\\.6\\.(9|18|32)$")
  set(_series_code "${KSIM_SERIES}")
else()
  message(FATAL_ERROR "unknown KSIM_SERIES ${KSIM_SERIES}")
endif()
if(NOT ZELSNAP_RELEASE MATCHES "^1\\.0\\.[012]$")
  message(FATAL_ERROR "unknown ZELSNAP_RELEASE ${ZELSNAP_RELEASE}")
endif()

zs_version_code(KSIM_LINUX_VERSION_CODE "${_series_code}")
zs_version_code(ZELSNAP_RELEASE_CODE "${ZELSNAP_RELEASE}")

add_compile_definitions(
  KSIM_LINUX_VERSION_CODE=${KSIM_LINUX_VERSION_CODE}
  ZELSNAP_RELEASE_CODE=${ZELSNAP_RELEASE_CODE}
  _GNU_SOURCE)
if(KSIM_DEBUG)
  add_compile_definitions(KSIM_DEBUG=1)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -g)
if(ZS_WERROR)
  add_compile_options(-Werror)
endif()
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

if(ZS_SANITIZER STREQUAL "address")
  # GCC's flow analysis is unreliable on instrumented code (false maybe-uninitialized in std::regex)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(ZS_SANITIZER STREQUAL "fuzzer")
  # libFuzzer targets (tests/fuzz): everything under AddressSanitizer and
  # UndefinedBehaviorSanitizer; coverage for the fuzzer only where
  # ZS_FUZZ_COVERAGE is applied (code that is never unloaded).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZS_SANITIZER=fuzzer needs clang (the fuzz preset sets it)")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(ZS_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
elseif(ZS_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZS_SANITIZER STREQUAL "")
  message(FATAL_ERROR "unknown ZS_SANITIZER ${ZS_SANITIZER}")
endif()
