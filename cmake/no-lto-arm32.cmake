# No link-time optimisation for 32-bit ARM, whatever the compiler, toolchain
# file or build type.
#
# Why: a module built with zig's full LTO for arm-linux-musleabihf aborts the
# interpreter on the first C++ exception thrown inside it ("libc++abi:
# terminating due to uncaught exception"). With -flto zig compiles its own
# libc++abi and libunwind to bitcode and optimises them with the module as one
# unit. On 32-bit ARM the unwinder's entry points (ARM EHABI, a C++ file
# built without exceptions) are marked nounwind, so the optimiser concludes
# that __cxa_throw, whose only way on is _Unwind_RaiseException, cannot unwind
# either; every call to it loses its entry in the call-site table of its
# function, and the personality routine, finding no entry for the throw,
# calls std::terminate. Exceptions thrown from code
# outside that unit (the exchange library) are still caught, which is why
# only some paths fail. Thin LTO, and full LTO for aarch64 (another unwinder),
# do not show it. Nothing that inspects the built module sees it, only a run
# on the target, so 32-bit ARM builds do without LTO altogether.
#
# The target is recognised by the compiler's own __arm__ (defined for 32-bit
# ARM and Thumb only, not for aarch64), so a native build on a board, Debian's
# cross compiler and zig are all covered. LTO switched on by hand
# (CMAKE_INTERPROCEDURAL_OPTIMIZATION, or -flto in the flags) is refused with
# the reason; otherwise CMAKE_INTERPROCEDURAL_OPTIMIZATION is set OFF, which
# also keeps pybind11_add_module from adding its -flto to Release builds.

include(CheckCXXSourceCompiles)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("
#if !defined(__arm__)
#error not 32-bit ARM
#endif
int riraro_arm32_probe;" RIRARO_TARGET_ARM32)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)

if(RIRARO_TARGET_ARM32)
  set(riraro_lto_flags "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" riraro_build_type)
    string(APPEND riraro_lto_flags " ${CMAKE_CXX_FLAGS_${riraro_build_type}}"
           " ${CMAKE_SHARED_LINKER_FLAGS_${riraro_build_type}} ${CMAKE_MODULE_LINKER_FLAGS_${riraro_build_type}}")
  endif()
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION OR riraro_lto_flags MATCHES "(^| )-flto")
    message(FATAL_ERROR
      "link-time optimisation is refused for 32-bit ARM: with it, the module's own "
      "C++ exceptions abort the interpreter instead of being caught (see "
      "cmake/no-lto-arm32.cmake). Leave CMAKE_INTERPROCEDURAL_OPTIMIZATION unset "
      "and -flto out of the flags.")
  endif()
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
endif()
