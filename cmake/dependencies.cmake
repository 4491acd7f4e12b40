# Every dependency is a Debian package (scripts/setup). Static archives are
# preferred. libssh, GnuTLS and OpenSSL stay shared and are loaded only by
# the processes that use them (the *_lazy.cpp files): Debian ships no static
# p11-kit or gssapi, and a linked library costs every command its start-up.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Boost.URL is compiled into base from its own sources (libs/base/boost_url.cpp):
# neither its shared library (which brings the shared libstdc++ back into every
# process) nor its static archive (whose stream objects every process would
# construct at start-up) is linked.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)

# OpenSSL is loaded when first used (libs/base/openssl_lazy.cpp), not
# linked: only its headers.
find_package(OpenSSL 3 REQUIRED)
add_library(openssl_headers INTERFACE)
target_include_directories(openssl_headers SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})

find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)

find_program(CAPNP_EXECUTABLE capnp REQUIRED)
find_program(CAPNPC_CXX_EXECUTABLE capnpc-c++ REQUIRED)
find_path(CAPNP_INCLUDE_DIR capnp/message.h REQUIRED)

# find_static(<var> <name>...) finds lib<name>.a, failing loudly when absent.
function(find_static var)
  set(libs)
  foreach(name ${ARGN})
    find_library(FERROWLIGHT_STATIC_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND libs ${FERROWLIGHT_STATIC_${name}})
  endforeach()
  set(${var} ${libs} PARENT_SCOPE)
endfunction()

find_static(CAPNP_LIBS capnp kj)
find_static(NGTCP2_LIBS ngtcp2_crypto_gnutls ngtcp2)
# libarchive writes ACLs when it unpacks; the static archive needs libacl.
find_static(ARCHIVE_LIBS archive acl)
find_static(ZSTD_LIBS zstd)
find_static(ZLIB_LIBS z)
# The sandbox init filters a root session's system calls.
find_static(SECCOMP_LIBS seccomp)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
find_path(NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
