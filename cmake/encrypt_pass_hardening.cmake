# Compiler hardening for the library target, in every build, not only where a
# distribution adds its flags: the flags of the OpenSSF Compiler Options
# Hardening Guide for C and C++ that apply to a shared library that hosts
# dlopen (so no -z nodlopen; the link's relro, now and noexecstack are set
# with the target itself).
#
# encrypt_pass_harden(TARGET) adds each flag that the compiler accepts
# (checked once, at configure time: gcc 10 has no -ftrivial-auto-var-init,
# clang 14 refuses its =zero form) and that the build's own flags do not
# already decide: a setting of the same family in CMAKE_CXX_FLAGS (a
# distribution's -D_FORTIFY_SOURCE=2, a host's -fno-stack-protector) is left
# as it is, so nothing is set twice. The flags it added are left in
# ENCRYPT_PASS_HARDENING_FLAGS, for the test that reads the built library.
include(CheckCXXSourceCompiles)

# _encrypt_pass_try(FAMILY_REGEX FLAG...): FLAG... unless the build's flags
# match FAMILY_REGEX or the compiler refuses them.
macro(_encrypt_pass_try family)
  if(NOT encrypt_pass_given_flags MATCHES "${family}")
    string(MAKE_C_IDENTIFIER "ENCRYPT_PASS_CXX_HAS${ARGN}" have)
    # Checked as the compile will use them, warnings being errors: a flag
    # that the compiler accepts only with a warning would break a -Werror
    # build.
    set(CMAKE_REQUIRED_QUIET ON)
    string(REPLACE ";" " " encrypt_pass_required "${ARGN} -Werror")
    set(CMAKE_REQUIRED_FLAGS "${encrypt_pass_required}")
    check_cxx_source_compiles("int main() { return 0; }" ${have})
    unset(CMAKE_REQUIRED_FLAGS)
    if(${have})
      list(APPEND encrypt_pass_hardening ${ARGN})
    endif()
  endif()
endmacro()

function(encrypt_pass_harden target)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(encrypt_pass_given_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
  set(encrypt_pass_hardening)

  _encrypt_pass_try("-f(no-)?stack-protector" -fstack-protector-strong)
  _encrypt_pass_try("-f(no-)?stack-clash-protection" -fstack-clash-protection)
  # Control-flow protection has one flag on x86-64 and another on arm64; the
  # compiler refuses the other target's, so the check picks. (Not by
  # CMAKE_SYSTEM_PROCESSOR: that is the build machine's uname, which a
  # 32-bit personality changes, as reprotest's kernel variation does.)
  _encrypt_pass_try("-f(no-)?cf-protection" -fcf-protection=full)
  _encrypt_pass_try("-mbranch-protection" -mbranch-protection=standard)
  _encrypt_pass_try("_GLIBCXX_ASSERTIONS" -D_GLIBCXX_ASSERTIONS)
  _encrypt_pass_try("-ftrivial-auto-var-init" -ftrivial-auto-var-init=zero)
  _encrypt_pass_try("-f(no-)?delete-null-pointer-checks" -fno-delete-null-pointer-checks)
  _encrypt_pass_try("-f(no-)?strict-overflow" -fno-strict-overflow)
  _encrypt_pass_try("-f(no-)?strict-aliasing" -fno-strict-aliasing)

  # _FORTIFY_SOURCE works only in an optimised build (glibc warns without
  # one), and not under AddressSanitizer, whose own checks of the string
  # functions its checked variants would bypass. Level 3 needs
  # __builtin_dynamic_object_size: gcc 12 and clang 9 have it.
  set(optimised OFF)
  if(build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$" OR
     encrypt_pass_given_flags MATCHES "(^| )-O[1-9sz]")
    set(optimised ON)
  endif()
  if(optimised AND NOT ENCRYPT_PASS_SANITIZE MATCHES "address" AND
     NOT encrypt_pass_given_flags MATCHES "_FORTIFY_SOURCE")
    if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
       OR (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 9))
      list(APPEND encrypt_pass_hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
    else()
      list(APPEND encrypt_pass_hardening -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    endif()
  endif()

  target_compile_options(${target} PRIVATE ${encrypt_pass_hardening})
  set(ENCRYPT_PASS_HARDENING_FLAGS "${encrypt_pass_hardening}" PARENT_SCOPE)
endfunction()
